// Fuzzes the HTTP wire codec directly, without sockets: the request parser
// fed in pieces, and the answer built for what it read.
//
// Input: one byte that gives the size of the pieces the bytes arrive in (its
// value plus one, or more for long inputs), then the bytes. Checked: the
// parser takes no more than it is given, hands on the same request however
// the bytes are cut, keeps within its limits, and hands on only GET, HEAD and
// POST requests whose URI has no query and is the target's path (for an
// absolute http or https target, one starting with "/"); it pauses for
// 100-continue only at the end of a head it would serve, at the same byte
// however the bytes are cut, takes nothing more until told to read on, and
// then ends only as a body can; it answers 414 only for a request line over
// the head's limit, 431 only for one within it. Every answer is whole, with a
// Content-Length that fits its body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <strings.h>

#include "http/server/http_codec.h"

namespace {

constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxPieces = 64;

using State = THTTPParseState;

void Fail(const char* What) {
  std::fprintf(stderr, "fuzz_http_codec: %s\n", What);
  std::abort();
}

bool IsServedMethod(const std::string& Method) { return Method == "GET" || Method == "HEAD" || Method == "POST"; }

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && strncasecmp(Text.data(), Prefix.data(), Prefix.size()) == 0;
}

// The URI of a request handed on: the target's path without its query.
void CheckURI(std::string_view Bytes, const THTTPRequest& Info) {
  if (Info.URI.find('?') != std::string::npos) Fail("a query in the URI");
  // The request line is "METHOD SP target SP version"; Beast skips nothing before it.
  const std::size_t Start = Bytes.find(' ') + 1;
  const std::string_view Target = Bytes.substr(Start, Bytes.find(' ', Start) - Start);
  if (StartsWithNoCase(Target, "http://") || StartsWithNoCase(Target, "https://")) {
    if (Info.URI.empty() || Info.URI[0] != '/') Fail("an absolute target routed on more than its path");
    if (Info.URI != "/" && Target.find(Info.URI) == std::string_view::npos) Fail("a path not in the target");
  } else if (Info.URI != Target.substr(0, Target.find('?'))) {
    Fail("an origin-form target changed");
  }
}

struct TParse {
  State Final = State::kIncomplete;
  THTTPRequest Info;
  bool Paused = false;
  std::size_t TakenAtPause = 0;
};

// Feeds Bytes in pieces of Step bytes, keeping what the parser does not take
// as a caller must, and reads on at a pause for 100-continue.
TParse Parse(std::string_view Bytes, std::size_t Step) {
  THTTPRequestParser Parser(kMaxHead, kMaxBody);
  TParse Result;
  std::string Pending;
  std::size_t Taken = 0;
  for (std::size_t At = 0; At < Bytes.size() && Parser.State() == State::kIncomplete; At += Step) {
    Pending.append(Bytes.substr(At, Step));
    std::size_t Used = Parser.Put(Pending);
    if (Used > Pending.size()) Fail("took more than it was given");
    Pending.erase(0, Used);
    Taken += Used;
    if (Parser.State() == State::kHeadComplete) {
      if (Result.Paused) Fail("paused twice");
      Result.Paused = true;
      Result.TakenAtPause = Taken;
      const THTTPRequest& Info = Parser.Info();
      if (!Info.ExpectContinue || Info.Version != 11) Fail("a pause without an HTTP/1.1 100-continue");
      if (!IsServedMethod(Info.Method)) Fail("a pause for a method that is refused");
      CheckURI(Bytes, Info);
      if (!Pending.empty() && (Parser.Put(Pending) != 0 || Parser.State() != State::kHeadComplete)) {
        Fail("took body bytes at the pause");
      }
      Parser.ReadBody();
      if (Parser.State() != State::kIncomplete) Fail("reading on did not leave the pause");
      Used = Parser.Put(Pending);
      Pending.erase(0, Used);
      Taken += Used;
    }
    if (Pending.size() > kMaxHead + Step) Fail("keeps a head beyond its limit");
  }
  Result.Final = Parser.State();
  Result.Info = Parser.Info();
  if (Result.Paused && Result.Final != State::kIncomplete && Result.Final != State::kComplete &&
      Result.Final != State::kBodyTooLarge && Result.Final != State::kBadRequest) {
    Fail("a body after the pause ended in a refusal of the head");
  }
  return Result;
}

void CheckAnswer(const THTTPAnswer& Answer, bool Head) {
  const std::string& Text = Answer.Head;
  // The engine sends these bytes ahead of an answer that is not known yet.
  if (!Text.starts_with(kHTTPAnswerStart)) Fail("bad status line");
  if (Text.size() < 4 || Text.compare(Text.size() - 4, 4, "\r\n\r\n") != 0) Fail("no end of the header block");
  if (Text.find("\r\nConnection: close\r\n") == std::string::npos) Fail("no \"Connection: close\"");
  const std::size_t Field = Text.find("\r\nContent-Length: ");
  if (Field == std::string::npos) Fail("no Content-Length");
  const std::size_t Length = std::strtoul(Text.c_str() + Field + 18, nullptr, 10);
  if (Head ? !Answer.Body.empty() : Answer.Body.size() != Length) Fail("body length differs from Content-Length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const std::string_view Bytes(reinterpret_cast<const char*>(Data + 1), Size - 1);
  // At most kMaxPieces pieces, so that long inputs are not cut byte by byte.
  const std::size_t Step = std::max(std::size_t{Data[0]} + 1, Bytes.size() / kMaxPieces + 1);
  const TParse Cut = Parse(Bytes, Step);
  // A request is handed on, and read the same, however its bytes are cut.
  // (Malformed bytes that never end their head may be refused as soon as
  // they are seen, or only at the read time-out: both end without service.)
  const TParse Whole = Parse(Bytes, Bytes.size() + 1);
  if ((Whole.Final == State::kComplete) != (Cut.Final == State::kComplete)) {
    Fail("whether a request is complete depends on how the bytes are cut");
  }
  if (Whole.Paused != Cut.Paused || Whole.TakenAtPause != Cut.TakenAtPause) {
    Fail("the pause for 100-continue depends on how the bytes are cut");
  }
  const bool LineFits = Bytes.substr(0, kMaxHead).find('\n') != std::string_view::npos;
  for (const TParse* Parsed : {&Cut, &Whole}) {
    if (Parsed->Final == State::kURITooLong && LineFits) Fail("414 for a request line within the limit");
    if (Parsed->Final == State::kHeadTooLarge && !LineFits) Fail("431 for a request line over the limit");
  }
  const THTTPRequest& Info = Cut.Info;
  if (Cut.Final == State::kComplete) {
    if (!IsServedMethod(Info.Method)) Fail("another method handed on");
    if (Info.Version != 10 && Info.Version != 11) Fail("a version other than 1.0 and 1.1");
    if (Info.ExpectContinue != Cut.Paused) Fail("100-continue without the pause, or the pause without it");
    CheckURI(Bytes, Info);
    const THTTPRequest& Other = Whole.Info;
    if (Info.URI != Other.URI || Info.AuthUsername != Other.AuthUsername || Info.AuthPassword != Other.AuthPassword ||
        Info.Version != Other.Version) {
      Fail("the request read depends on how the bytes are cut");
    }
    THTTPAnswerFields Fields;
    Fields.Status = static_cast<int32_t>(Data[0]) * 4;
    Fields.Realm = Info.AuthUsername;
    Fields.Body = Info.URI;
    Fields.Head = Info.Method == "HEAD";
    CheckAnswer(BuildAnswer(Fields, FormatHttpDate(0)), Fields.Head);
  }
  CheckAnswer(StatusAnswer(400, "x"), false);
  CheckAnswer(StatusAnswer(414, "x"), false);
  return 0;
}
