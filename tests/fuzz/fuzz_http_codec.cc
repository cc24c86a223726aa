// Fuzzes the HTTP wire codec directly, without sockets: the request parser
// fed in pieces, and the answer built for what it read.
//
// Input: one byte that gives the size of the pieces the bytes arrive in (its
// value plus one, or more for long inputs), then the bytes. Checked: the parser takes no more than it
// is given, hands on the same request however the bytes are cut, keeps within
// its limits, and hands on only GET, HEAD and POST requests whose URI has no
// query; every answer is whole, with a Content-Length that fits its body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http_codec.h"

namespace {

constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxPieces = 64;

void Fail(const char* What) {
  std::fprintf(stderr, "fuzz_http_codec: %s\n", What);
  std::abort();
}

// Feeds Bytes in pieces of Step bytes, keeping what the parser does not take
// as a caller must; returns the parser's final state.
TIdHTTPParseState Parse(std::string_view Bytes, std::size_t Step, TIdHTTPRequestInfo& Info) {
  TIdHTTPRequestParser Parser(kMaxHead, kMaxBody);
  std::string Pending;
  for (std::size_t At = 0; At < Bytes.size() && Parser.State() == TIdHTTPParseState::psIncomplete; At += Step) {
    Pending.append(Bytes.substr(At, Step));
    const std::size_t Taken = Parser.Put(Pending);
    if (Taken > Pending.size()) Fail("took more than it was given");
    Pending.erase(0, Taken);
    if (Pending.size() > kMaxHead + Step) Fail("keeps a head beyond its limit");
  }
  Info = Parser.Info();
  return Parser.State();
}

void CheckAnswer(const TIdHTTPAnswer& Answer, bool Head) {
  const std::string& Text = Answer.Head;
  if (Text.compare(0, 9, "HTTP/1.1 ") != 0) Fail("bad status line");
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
  TIdHTTPRequestInfo Info;
  const TIdHTTPParseState State = Parse(Bytes, Step, Info);
  // A request is handed on, and read the same, however its bytes are cut.
  // (Malformed bytes that never end their head may be refused as soon as
  // they are seen, or only at the read time-out: both end without service.)
  TIdHTTPRequestInfo Whole;
  const TIdHTTPParseState WholeState = Parse(Bytes, Bytes.size() + 1, Whole);
  if ((WholeState == TIdHTTPParseState::psComplete) != (State == TIdHTTPParseState::psComplete)) {
    Fail("whether a request is complete depends on how the bytes are cut");
  }
  if (State == TIdHTTPParseState::psComplete) {
    if (Info.Command != "GET" && Info.Command != "HEAD" && Info.Command != "POST") Fail("another method handed on");
    if (Info.URI.find('?') != std::string::npos) Fail("a query in the URI");
    if (Info.URI != Whole.URI || Info.AuthUsername != Whole.AuthUsername || Info.AuthPassword != Whole.AuthPassword) {
      Fail("the request read depends on how the bytes are cut");
    }
    TIdHTTPAnswerFields Fields;
    Fields.Status = static_cast<int32_t>(Data[0]) * 4;
    Fields.Realm = Info.AuthUsername;
    Fields.Body = Info.URI;
    Fields.Head = Info.Command == "HEAD";
    CheckAnswer(BuildAnswer(Fields, FormatHttpDate(0)), Fields.Head);
  }
  CheckAnswer(StatusAnswer(400, "x"), false);
  return 0;
}
