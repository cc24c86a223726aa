/*
 * Turns request bytes into a parse state with a small request record, and answer fields into the
 * bytes to send. Put drives Beast's parser, whose callbacks on_request_impl and on_field_impl only
 * gather facts; HeadState judges them together once the head ends. The counts and flags are not
 * reset, so one parser serves one request. The answer and date functions need nothing from the
 * parser.
 */
#include "http/server/http_codec.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

namespace http = boost::beast::http;

namespace {

const char* const kDefaultContentType = "text/html; charset=ISO-8859-1";
const char* const kErrorContentType = "text/html; charset=utf-8";

// Fills the credentials of Info from an "Authorization" value; false when
// its Basic credentials are not Base64. Other schemes count as no credentials.
bool ReadCredentials(std::string_view Value, THTTPRequest& Info) {
  const std::size_t Space = Value.find(' ');
  if (Space == std::string_view::npos) return true;
  if (!boost::beast::iequals(boost::beast::string_view(Value.data(), Space), "Basic")) return true;
  const std::size_t Token = Value.find_first_not_of(' ', Space);
  const std::optional<std::string> Credentials = DecodeBase64(Token == std::string_view::npos ? "" : Value.substr(Token));
  if (!Credentials) return false;
  // Only the first colon separates: "user:a:b" gives the password "a:b". Without a colon the whole
  // text is the user name and the password is empty.
  const std::size_t Colon = Credentials->find(':');
  Info.AuthExists = true;
  Info.AuthUsername = Credentials->substr(0, Colon);
  Info.AuthPassword = Colon == std::string::npos ? "" : Credentials->substr(Colon + 1);
  return true;
}

// Whether Target starts with Scheme (ending in "://"), in any case.
bool StartsWithScheme(std::string_view Target, std::string_view Scheme) {
  return Target.size() >= Scheme.size() &&
         boost::beast::iequals(boost::beast::string_view(Target.data(), Scheme.size()),
                               boost::beast::string_view(Scheme.data(), Scheme.size()));
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view Text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int Pad = 0; Pad < 2 && !Text.empty() && Text.back() == '='; ++Pad) Text.remove_suffix(1);
  // One character left over carries 6 bits, too few for a byte, so no encoding has this length.
  if (Text.size() % 4 == 1) return std::nullopt;
  std::string Result;
  uint32_t Bits = 0;
  int32_t BitCount = 0;
  for (char C : Text) {
    const std::size_t Value = kAlphabet.find(C);
    if (Value == std::string_view::npos) return std::nullopt;
    Bits = (Bits << 6) | static_cast<uint32_t>(Value);
    BitCount += 6;
    // A byte goes out as soon as 8 bits are there. "TWE=" loses its "=", then T and W make 12
    // bits: "M" goes out and 4 stay. E makes 10: "a" goes out, and the last 2 bits are dropped.
    if (BitCount >= 8) {
      BitCount -= 8;
      Result.push_back(static_cast<char>((Bits >> BitCount) & 0xFF));
      Bits &= (1u << BitCount) - 1;
    }
  }
  return Result;
}

THTTPRequestParser::THTTPRequestParser(std::size_t MaxHeadSize, std::size_t MaxBodySize)
    : MaxHeadSize(std::min<std::size_t>(MaxHeadSize, UINT32_MAX)) {
  // The member is the capped value, the parameter of the same name is not. Beast's limit has 32
  // bits, so a larger number would wrap to a small one.
  header_limit(static_cast<std::uint32_t>(this->MaxHeadSize));
  body_limit(static_cast<std::uint64_t>(MaxBodySize));
}

std::size_t THTTPRequestParser::Put(std::string_view Bytes) {
  std::size_t Taken = 0;
  while (ParseState == THTTPParseState::kIncomplete && Taken < Bytes.size()) {
    // The head alone first, so that its size is known: the limit holds for
    // the whole head however its bytes come.
    const bool InHead = !is_header_done();
    // Without eager, Beast stops at the end of the head, so HeadState can refuse or pause before a
    // body byte is taken. If the state is still kIncomplete, the next round reads the body from
    // the same Bytes.
    eager(!InHead);
    error_code Error;
    const std::size_t Used =
        basic_parser::put(boost::asio::const_buffer(Bytes.data() + Taken, Bytes.size() - Taken), Error);
    Taken += Used;
    if (InHead && (!Error || Error == http::error::need_more)) {
      HeadTaken += Used;
      // While the head is unfinished, the bytes not taken belong to it and count too: with a limit
      // of 8192, 8000 taken and 300 waiting is already too large. Once it is finished, the rest is
      // body and does not count.
      const std::size_t HeadSeen = HeadTaken + (is_header_done() ? 0 : Bytes.size() - Taken);
      if (HeadSeen > MaxHeadSize) {
        ParseState = HeadTooLarge(Bytes.substr(Taken));
        break;
      }
    }
    if (Error == http::error::need_more) {
      // In the body only a chunk's size line or the trailer section waits
      // untaken for its end: it may not outgrow the head's limit.
      if (!InHead && Bytes.size() - Taken > MaxHeadSize) ParseState = THTTPParseState::kBodyTooLarge;
      break;
    }
    if (Error == http::error::header_limit) {
      ParseState = HeadTooLarge(Bytes.substr(Taken));
    } else if (InHead && ((!Error && is_header_done()) || Error == http::error::body_limit)) {
      // Beast checks a Content-Length against the limit as the head ends.
      ParseState = HeadState(Error == http::error::body_limit);
    } else if (Error == http::error::body_limit) {
      ParseState = THTTPParseState::kBodyTooLarge;
    } else if (Error) {
      ParseState = THTTPParseState::kBadRequest;
    } else if (is_done()) {
      ParseState = THTTPParseState::kComplete;
    }
    // A round that took nothing and settled nothing would repeat forever.
    if (Used == 0 && ParseState == THTTPParseState::kIncomplete) break;
  }
  return Taken;
}

void THTTPRequestParser::ReadBody() {
  if (ParseState == THTTPParseState::kHeadComplete) ParseState = THTTPParseState::kIncomplete;
}

THTTPParseState THTTPRequestParser::HeadState(bool BodyOverLimit) {
  const bool HostRight = Request.Version == 10 ? HostLines <= 1 : HostLines == 1;
  // Of two credentials neither may count: the first would let a wrong second one in.
  const bool AuthorizationRight = AuthorizationLines <= 1;
  // Beast reads a body as chunked only when the last line's codings end in
  // it; anything else would leave the body to be read as the next request.
  const bool CodingsRight = !TransferEncoding || (ChunkedLast && !ChunkedEarlier && chunked());
  if (!HostRight || !AuthorizationRight || !CodingsRight) return THTTPParseState::kBadRequest;
  if (BodyOverLimit) return THTTPParseState::kBodyTooLarge;
  const std::string& Method = Request.Method;
  if (Method != "GET" && Method != "HEAD" && Method != "POST") return THTTPParseState::kNotAllowed;
  if (Authorization && !ReadCredentials(*Authorization, Request)) return THTTPParseState::kBadRequest;
  // A request without a body is done here, so an Expect line on it causes no pause. HTTP/1.0 gets
  // none either: its body is read straight on.
  if (is_done()) return THTTPParseState::kComplete;
  Request.ExpectContinue = ExpectsContinue && Request.Version == 11;
  return Request.ExpectContinue ? THTTPParseState::kHeadComplete : THTTPParseState::kIncomplete;
}

THTTPParseState THTTPRequestParser::HeadTooLarge(std::string_view Unread) const {
  // Until the request line is read nothing has been taken: Unread starts with it.
  const bool LineFits = RequestLineRead || Unread.substr(0, MaxHeadSize).find('\n') != std::string_view::npos;
  return LineFits ? THTTPParseState::kHeadTooLarge : THTTPParseState::kURITooLong;
}

void THTTPRequestParser::NoteCodings(std::string_view Value) {
  TransferEncoding = true;
  while (!Value.empty()) {
    const std::size_t Comma = std::min(Value.find(','), Value.size());
    std::string_view Coding = Value.substr(0, Comma);
    Value.remove_prefix(std::min(Comma + 1, Value.size()));
    const std::size_t First = Coding.find_first_not_of(" \t");
    if (First == std::string_view::npos) continue;  // an empty list element
    Coding = Coding.substr(First, Coding.find_last_not_of(" \t") + 1 - First);
    // The flags carry over from one Transfer-Encoding line to the next. "gzip, chunked" ends with
    // only ChunkedLast set; in "chunked, gzip" the second coding finds ChunkedLast set, so
    // ChunkedEarlier becomes true and HeadState refuses. "chunked" given twice is refused the same
    // way.
    ChunkedEarlier = ChunkedEarlier || ChunkedLast;
    ChunkedLast = boost::beast::iequals(boost::beast::string_view(Coding.data(), Coding.size()), "chunked");
  }
}

void THTTPRequestParser::on_request_impl(verb, string_view MethodText, string_view Target, int Version,
                                         error_code&) {
  RequestLineRead = true;
  Request.Method.assign(MethodText.data(), MethodText.size());
  Request.Version = Version;
  std::string_view Text(Target.data(), Target.size());
  const bool Absolute = StartsWithScheme(Text, "http://") || StartsWithScheme(Text, "https://");
  if (Absolute) {
    const std::size_t PathStart = Text.find_first_of("/?", Text.find("//") + 2);
    Text = PathStart == std::string_view::npos ? std::string_view() : Text.substr(PathStart);
  }
  const std::string_view Path = Text.substr(0, Text.find('?'));
  Request.URI.assign(Path.data(), Path.size());
  if (Absolute && Request.URI.empty()) Request.URI = "/";
}

void THTTPRequestParser::on_field_impl(field Name, string_view, string_view Value, error_code&) {
  const std::string_view Text(Value.data(), Value.size());
  switch (Name) {
    case field::authorization:
      // Copied, because HeadState decodes it after this callback has returned. Later lines are
      // only counted, which is enough to refuse the request.
      if (++AuthorizationLines == 1) Authorization.emplace(Text);
      break;
    case field::host:
      ++HostLines;
      break;
    case field::expect:
      if (boost::beast::iequals(Value, "100-continue")) ExpectsContinue = true;
      break;
    case field::transfer_encoding:
      NoteCodings(Text);
      break;
    default:
      break;
  }
}

THTTPAnswer BuildAnswer(const THTTPAnswerFields& Fields, std::string_view Date) {
  int32_t Code = Fields.Realm.empty() ? Fields.Status : 401;
  if (Code < 100 || Code > 999) Code = 500;
  const boost::beast::string_view Reason = http::obsolete_reason(static_cast<http::status>(Code));
  std::string_view Type = Fields.ContentType.empty() ? kDefaultContentType : Fields.ContentType;
  std::string DefaultBody;
  std::string_view Body = Fields.Body;
  // A 404 without a body gets "<HTML><BODY><B>404 Not Found</B></BODY></HTML>", 46 bytes, and
  // loses any type the caller set. Body then points into DefaultBody, which must therefore outlive
  // this block.
  if (Body.empty() && Code >= 400) {
    DefaultBody = "<HTML><BODY><B>" + std::to_string(Code) + " ";
    DefaultBody.append(Reason.data(), Reason.size());
    DefaultBody += "</B></BODY></HTML>";
    Body = DefaultBody;
    Type = kErrorContentType;
  }
  THTTPAnswer Answer;
  std::string& Head = Answer.Head;
  Head.reserve(160 + Type.size() + Fields.Realm.size());
  // Must stay equal to kHTTPAnswerStart: the connection may have sent these bytes ahead and then
  // erases as many from the front of Head.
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
  if (!Fields.Head) Answer.Body.assign(Body.data(), Body.size());
  return Answer;
}

THTTPAnswer StatusAnswer(int32_t Status, std::string_view Date) {
  THTTPAnswerFields Fields;
  Fields.Status = Status;
  return BuildAnswer(Fields, Date);
}

std::string FormatHttpDate(std::time_t Now) {
  std::tm Utc{};
  // Fills the local Utc rather than the static buffer of gmtime, so answers built on several
  // threads do not disturb each other.
  gmtime_r(&Now, &Utc);
  char Text[64];
  const std::size_t Length = std::strftime(Text, sizeof(Text), "%a, %d %b %Y %H:%M:%S GMT", &Utc);
  return std::string(Text, Length);
}

std::string_view THTTPDateCache::Now() {
  const std::time_t Current = std::time(nullptr);
  // Second starts at -1, so the first call formats. Testing for a difference also catches a clock
  // set back. The returned view points into Text, so use it before a later call formats anew.
  if (Current != Second) {
    Second = Current;
    Text = FormatHttpDate(Current);
  }
  return Text;
}
