// The HTTP wire codec of the listener (http/server/http_listener.h):
// requests in, answers out, as pure code without sockets or threads, so that
// it can be tested and fuzzed byte for byte.
//
//   THTTPRequestParser  takes a request's bytes as they come and keeps only
//                       what OnRequest looks at (method, path, version,
//                       Basic credentials, 100-continue); a body is checked
//                       against its limit and dropped as it arrives.
//   THTTPAnswer         the bytes of one answer: a head and a body, written
//                       with one gathered write.
//   BuildAnswer         the answer for a status, type, realm and body.
//   kHTTPContinueAnswer  the interim answer "100 Continue".
//   kHTTPAnswerStart     the bytes every answer starts with.
//   THTTPDateCache      the Date header's text, formatted once a second.
//
// Thread-safety: each object is for one thread at a time; the free functions
// are pure and reentrant.
#ifndef VOLO_HTTP_SERVER_HTTP_CODEC_H_
#define VOLO_HTTP_SERVER_HTTP_CODEC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/server/http_request.h"

// Base64 with or without "=" padding; nothing when Text is not Base64.
std::optional<std::string> DecodeBase64(std::string_view Text);

// Where a request stands after the bytes given so far.
//
// Every refusal is known as early as the bytes allow: those that the head
// decides (400 for its framing or credentials, 405, 413 for its
// Content-Length, 414, 431) at the end of the head, before any body byte is
// read; a chunked body over the limit (413) or malformed (400) when its bytes
// show it, and 413 as well for a chunk's size line or a trailer section that
// grows beyond MaxHeadSize without its end. The head's refusals in order: 400 for a missing Host in HTTP/1.1
// or more than one Host line, more than one Authorization line, or a
// Transfer-Encoding whose final coding is not "chunked" (or that has
// "chunked" before its end); then 413; then 405; then 400 for Basic
// credentials that are not Base64.
enum class THTTPParseState {
  kIncomplete,     // more bytes are needed
  // The head of a request with Info().ExpectContinue is whole and passed
  // every check of the head; no byte of its body has been taken. Info() is
  // filled in. The caller answers it at once, or sends kHTTPContinueAnswer,
  // calls ReadBody and goes on with Put until the state is final.
  kHeadComplete,
  kComplete,       // a whole GET, HEAD or POST request; Info() is filled in
  kBadRequest,     // 400: malformed, Host, Authorization or Transfer-Encoding as above, or Basic credentials that are not Base64
  kNotAllowed,     // 405: another method
  kBodyTooLarge,   // 413
  kURITooLong,     // 414: the request line alone does not fit in MaxHeadSize bytes
  kHeadTooLarge,   // 431: the request line fits, the head with its header fields does not
};

// Reads one request. Feed it bytes with Put until the state is no longer
// kIncomplete: kHeadComplete is a pause (see there), every other state is
// final. (A request never ends with the client's data: one whose client has
// stopped sending while it is incomplete stays incomplete.)
class THTTPRequestParser : private boost::beast::http::basic_parser<true> {
 public:
  THTTPRequestParser(std::size_t MaxHeadSize, std::size_t MaxBodySize);

  // Takes what it can of Bytes and returns how many it took; takes nothing
  // unless the state is kIncomplete. An incomplete head may be taken in part
  // or not at all: the caller keeps the bytes not taken and hands them in
  // again, with what follows, at the next Put. A head is taken up to its end
  // and no further when the state becomes kHeadComplete. Body bytes are
  // otherwise always taken, and dropped.
  std::size_t Put(std::string_view Bytes);

  // From kHeadComplete back to kIncomplete: the caller reads the body (it
  // has sent kHTTPContinueAnswer, or the client sends the body unasked).
  // Does nothing in any other state.
  void ReadBody();

  THTTPParseState State() const { return ParseState; }
  // Set once the state is kHeadComplete or kComplete.
  const THTTPRequest& Info() const { return Request; }
  THTTPRequest& Info() { return Request; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  // The state once the head has ended without an error, or with the body's
  // limit over its Content-Length (BodyOverLimit).
  THTTPParseState HeadState(bool BodyOverLimit);
  // The state for a head over its limit, of which Unread is the part not taken.
  THTTPParseState HeadTooLarge(std::string_view Unread) const;
  void NoteCodings(std::string_view Value);

  void on_request_impl(verb Method, string_view MethodText, string_view Target, int Version, error_code& Error) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field Name, string_view NameText, string_view Value, error_code& Error) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view Body, error_code&) override { return Body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view Body, error_code&) override { return Body.size(); }
  void on_finish_impl(error_code&) override {}

  const std::size_t MaxHeadSize;
  std::size_t HeadTaken = 0;  // bytes of the head taken so far
  THTTPRequest Request;
  std::optional<std::string> Authorization;  // the first "Authorization" value
  bool RequestLineRead = false;
  int32_t HostLines = 0;
  int32_t AuthorizationLines = 0;
  bool ExpectsContinue = false;  // an "Expect: 100-continue" line came
  // The Transfer-Encoding lines: whether any came, whether the last coding so
  // far is "chunked", and whether "chunked" came before another coding.
  bool TransferEncoding = false;
  bool ChunkedLast = false;
  bool ChunkedEarlier = false;
  THTTPParseState ParseState = THTTPParseState::kIncomplete;
};

// The interim answer to a request with ExpectContinue whose body the caller
// will read; it goes before the request's final answer.
inline constexpr std::string_view kHTTPContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// The bytes that every answer of BuildAnswer starts with: they may go ahead
// of the rest while the answer is worked out.
inline constexpr std::string_view kHTTPAnswerStart = "HTTP/1.1 ";

// The bytes of one answer.
struct THTTPAnswer {
  std::string Head;  // status line and header fields, ending in CR LF CR LF
  std::string Body;  // empty for HEAD
};

// What an answer carries. A Realm makes the status 401 and adds
// "WWW-Authenticate: Basic realm="<Realm>""; a status outside 100..999 goes
// out as 500; a status of 400 or more without a body gets the default body
// "<HTML><BODY><B>" code " " reason "</B></BODY></HTML>" with the type
// "text/html; charset=utf-8"; an empty ContentType means
// "text/html; charset=ISO-8859-1"; a 405 carries "Allow: GET, HEAD, POST";
// every answer carries Date, "Connection: close" and Content-Length (for HEAD
// that of the body it leaves out).
struct THTTPAnswerFields {
  int32_t Status = 200;
  std::string_view ContentType;
  std::string_view Realm;
  std::string_view Body;
  bool Head = false;
};

THTTPAnswer BuildAnswer(const THTTPAnswerFields& Fields, std::string_view Date);

// The listener's own answer with Status and its default body.
THTTPAnswer StatusAnswer(int32_t Status, std::string_view Date);

// "Sun, 06 Nov 1994 08:49:37 GMT" for Now.
std::string FormatHttpDate(std::time_t Now);

// The Date text for the current second, formatted when the second changes.
class THTTPDateCache {
 public:
  std::string_view Now();

 private:
  std::time_t Second = -1;
  std::string Text;
};

#endif  // VOLO_HTTP_SERVER_HTTP_CODEC_H_
