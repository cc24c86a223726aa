/*
 * Turns request bytes into a TIdHTTPRequestInfo and an answer's fields into head and body text.
 * Put feeds Beast's parser, whose callbacks store the method, path and Authorization value; Finish
 * then settles the state and decodes Basic credentials once the message is whole. BuildAnswer
 * assembles answers without touching a socket: the caller sends them and supplies the date.
 */
#include "platform/http_codec.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

namespace http = boost::beast::http;

namespace {

const char* const DefaultContentType = "text/html; charset=ISO-8859-1";
const char* const ErrorContentType = "text/html; charset=utf-8";

// Fills the credentials of Info from an "Authorization" value; false when
// its Basic credentials are not Base64. Other schemes count as no credentials.
bool ReadCredentials(std::string_view Value, TIdHTTPRequestInfo& Info) {
  const std::size_t Space = Value.find(' ');
  if (Space == std::string_view::npos) return true;
  if (!boost::beast::iequals(boost::beast::string_view(Value.data(), Space), "Basic")) return true;
  const std::size_t Token = Value.find_first_not_of(' ', Space);
  const std::optional<std::string> Credentials = DecodeBase64(Token == std::string_view::npos ? "" : Value.substr(Token));
  if (!Credentials) return false;
  // The first colon splits, so "a:b:c" gives password "b:c"; without a colon the whole text is the
  // user name.
  const std::size_t Colon = Credentials->find(':');
  Info.AuthExists = true;
  Info.AuthUsername = Credentials->substr(0, Colon);
  Info.AuthPassword = Colon == std::string::npos ? "" : Credentials->substr(Colon + 1);
  return true;
}

}  // namespace

// Gathers six bits per character and emits a byte once eight are there; bits left at the end are
// dropped. "QQ==" loses its padding, 16 and 16 make 1040, and 1040 >> 4 is 65, "A".
std::optional<std::string> DecodeBase64(std::string_view Text) {
  static constexpr std::string_view Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int Pad = 0; Pad < 2 && !Text.empty() && Text.back() == '='; ++Pad) Text.remove_suffix(1);
  // A single character beyond groups of four carries six bits, too few for a byte.
  if (Text.size() % 4 == 1) return std::nullopt;
  std::string Result;
  uint32_t Bits = 0;
  int32_t BitCount = 0;
  for (char C : Text) {
    const std::size_t Value = Alphabet.find(C);
    if (Value == std::string_view::npos) return std::nullopt;
    Bits = (Bits << 6) | static_cast<uint32_t>(Value);
    BitCount += 6;
    if (BitCount >= 8) {
      BitCount -= 8;
      Result.push_back(static_cast<char>((Bits >> BitCount) & 0xFF));
      Bits &= (1u << BitCount) - 1;
    }
  }
  return Result;
}

TIdHTTPRequestParser::TIdHTTPRequestParser(std::size_t MaxHeadSize, std::size_t MaxBodySize)
    : MaxHeadSize(std::min<std::size_t>(MaxHeadSize, UINT32_MAX)) {
  // Beast takes a 32-bit limit, hence the clamp; this-> picks the clamped member over the
  // parameter.
  header_limit(static_cast<std::uint32_t>(this->MaxHeadSize));
  body_limit(static_cast<std::uint64_t>(MaxBodySize));
}

// Returns the number of bytes used. While the state is psIncomplete, the caller must offer the
// unused rest again, followed by the new bytes.
std::size_t TIdHTTPRequestParser::Put(std::string_view Bytes) {
  std::size_t Taken = 0;
  while (FState == TIdHTTPParseState::psIncomplete && Taken < Bytes.size()) {
    // The head alone first, so that its size is known: the limit holds for
    // the whole head however its bytes come.
    const bool InHead = !is_header_done();
    eager(!InHead);
    error_code Error;
    const std::size_t Used =
        basic_parser::put(boost::asio::const_buffer(Bytes.data() + Taken, Bytes.size() - Taken), Error);
    Taken += Used;
    if (InHead && (!Error || Error == http::error::need_more)) {
      HeadTaken += Used;
      // Unused bytes of an unfinished head count too: with a limit of 100, 60 taken and 50 still
      // unparsed make 110, too large. Once the head is done, the rest is body and does not count.
      const std::size_t HeadSeen = HeadTaken + (is_header_done() ? 0 : Bytes.size() - Taken);
      if (HeadSeen > MaxHeadSize) {
        FState = TIdHTTPParseState::psHeadTooLarge;
        break;
      }
    }
    if (Error == http::error::need_more) break;
    Finish(Error);
    // Without progress or a verdict, the loop would repeat the same call forever.
    if (Used == 0 && FState == TIdHTTPParseState::psIncomplete) break;
  }
  return Taken;
}

void TIdHTTPRequestParser::Finish(const error_code& Error) {
  if (Error == http::error::header_limit) {
    FState = TIdHTTPParseState::psHeadTooLarge;
  } else if (Error == http::error::body_limit) {
    FState = TIdHTTPParseState::psBodyTooLarge;
  } else if (Error) {
    FState = TIdHTTPParseState::psBadRequest;
  } else if (is_done()) {
    // The method is judged before the credentials, so a PUT with broken Base64 ends as
    // psNotAllowed.
    const std::string& Method = FInfo.Command;
    if (Method != "GET" && Method != "HEAD" && Method != "POST") {
      FState = TIdHTTPParseState::psNotAllowed;
    } else if (Authorization && !ReadCredentials(*Authorization, FInfo)) {
      FState = TIdHTTPParseState::psBadRequest;
    } else {
      FState = TIdHTTPParseState::psComplete;
    }
  }
}

void TIdHTTPRequestParser::on_request_impl(verb, string_view MethodText, string_view Target, int, error_code&) {
  FInfo.Command.assign(MethodText.data(), MethodText.size());
  const std::string_view Text(Target.data(), Target.size());
  const std::string_view Path = Text.substr(0, Text.find('?'));
  FInfo.URI.assign(Path.data(), Path.size());
}

void TIdHTTPRequestParser::on_field_impl(field Name, string_view, string_view Value, error_code&) {
  if (Name == field::authorization && !Authorization) Authorization.emplace(Value.data(), Value.size());
}

TIdHTTPAnswer BuildAnswer(const TIdHTTPAnswerFields& Fields, std::string_view Date) {
  // A realm forces 401 whatever Status says; a code without exactly three digits becomes 500.
  int32_t Code = Fields.Realm.empty() ? Fields.Status : 401;
  if (Code < 100 || Code > 999) Code = 500;
  const boost::beast::string_view Reason = http::obsolete_reason(static_cast<http::status>(Code));
  std::string_view Type = Fields.ContentType.empty() ? DefaultContentType : Fields.ContentType;
  std::string DefaultBody;
  std::string_view Body = Fields.Body;
  if (Body.empty() && Code >= 400) {
    DefaultBody = "<HTML><BODY><B>" + std::to_string(Code) + " ";
    DefaultBody.append(Reason.data(), Reason.size());
    DefaultBody += "</B></BODY></HTML>";
    // Body now views DefaultBody, which must stay unchanged until the answer is built. For 404 it
    // holds 46 bytes, which becomes the Content-Length.
    Body = DefaultBody;
    Type = ErrorContentType;
  }
  TIdHTTPAnswer Answer;
  std::string& Head = Answer.Head;
  Head.reserve(160 + Type.size() + Fields.Realm.size());
  Head += "HTTP/1.1 ";
  Head += std::to_string(Code);
  Head += ' ';
  Head.append(Reason.data(), Reason.size());
  Head += "\r\nDate: ";
  Head += Date;
  Head += "\r\nContent-Type: ";
  Head += Type;
  if (!Fields.Realm.empty()) {
    Head += "\r\nWWW-Authenticate: Basic realm=\"";
    Head += Fields.Realm;
    Head += '"';
  }
  if (Code == 405) Head += "\r\nAllow: GET, HEAD, POST";
  Head += "\r\nConnection: close\r\nContent-Length: ";
  Head += std::to_string(Body.size());
  Head += "\r\n\r\n";
  // A HEAD answer keeps the Content-Length of the body it leaves out.
  if (!Fields.Head) Answer.Body.assign(Body.data(), Body.size());
  return Answer;
}

TIdHTTPAnswer StatusAnswer(int32_t Status, std::string_view Date) {
  TIdHTTPAnswerFields Fields;
  Fields.Status = Status;
  return BuildAnswer(Fields, Date);
}

std::string FormatHttpDate(std::time_t Now) {
  std::tm Utc{};
  // Fills a local Utc instead of a shared buffer, so several threads may format dates at once.
  gmtime_r(&Now, &Utc);
  char Text[64];
  const std::size_t Length = std::strftime(Text, sizeof(Text), "%a, %d %b %Y %H:%M:%S GMT", &Utc);
  return std::string(Text, Length);
}

// Formats again only when the second has changed. The view points into Text, so use it before a
// later call replaces it; nothing here locks.
std::string_view TIdHTTPDateCache::Now() {
  const std::time_t Current = std::time(nullptr);
  if (Current != Second) {
    Second = Current;
    Text = FormatHttpDate(Current);
  }
  return Text;
}
