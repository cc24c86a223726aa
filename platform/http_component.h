// TIdHTTPServer: the HTTP server component, with its request object
// TIdHTTPRequestInfo and its response object TIdHTTPResponseInfo.
//
// What it does: it listens on a TCP port from activation on; reads each
// request asynchronously on one I/O thread of its own, so a client that
// connects and sends nothing costs no thread; runs OnCommandGet for every
// complete GET, HEAD or POST request on a thread of its own (one that has
// finished an earlier request, or a new one); and serves
// one request per connection (the answer carries "Connection: close" and the
// connection is closed after it).
//
// Answers the component gives by itself, without calling OnCommandGet:
//   400  malformed request, or an "Authorization: Basic" value that is not Base64
//   405  any method other than GET, HEAD and POST (with "Allow: GET, HEAD, POST")
//   413  body larger than TIdHTTPServerLimits::MaxBodySize
//   431  request line and header fields larger than MaxHeadSize
//   503  MaxHandlerThreads handlers already running
// A request that is not complete within ReadTimeout, and a connection beyond
// MaxConnections, is closed without an answer. After an answer the server
// reads and drops what the client may still send, for up to a second, before
// it closes, so that closing does not reset the answer away.
//
// Ownership and threads: the owner configures the instance (OnCommandGet,
// SetDefaultPort, SetBindAddress, SetLimits) and switches it on and off with
// SetActive, all from one thread, never from inside OnCommandGet. OnCommandGet
// runs on handler threads, several at once, and must be safe for that.
// Deactivation (SetActive(false), or destruction) stops listening, closes
// connections still reading a request, waits up to Limits.DrainTimeout for
// running handlers (their answers still go out), then ends the I/O thread as
// soon as the answers on their way are written (each within WriteTimeout),
// closing everything else. A handler still running after DrainTimeout is left to
// finish on its own: whatever it reaches must outlive it.
#ifndef VOLO_PLATFORM_HTTP_COMPONENT_H_
#define VOLO_PLATFORM_HTTP_COMPONENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// A request as OnCommandGet sees it. Filled in by the component; a plain record.
struct TIdHTTPRequestInfo {
  std::string Command;      // the method: "GET", "HEAD" or "POST"
  std::string URI;          // the request target up to its first "?", not percent-decoded
  bool AuthExists = false;  // an "Authorization" header of the Basic scheme came
  std::string AuthUsername; // decoded credentials before their first ":"
  std::string AuthPassword; // decoded credentials after their first ":"; empty without one
  std::string Body;         // the request body (POST), as sent
};

// The answer to one request. OnCommandGet sets status, realm and body, and may
// write the answer at once with WriteContent; whatever it leaves unwritten the
// component writes after it returns.
//
// How an answer goes out:
//   - with an AuthRealm the status is 401 and the answer carries
//     "WWW-Authenticate: Basic realm="<realm>"";
//   - a status of 400 or more without a body gets the default body
//     "<HTML><BODY><B>" code " " reason "</B></BODY></HTML>" with the content
//     type "text/html; charset=utf-8";
//   - any other body goes out with ContentType, by default
//     "text/html; charset=ISO-8859-1", byte for byte;
//   - the reason phrase follows the status code ("200 OK", "401 Unauthorized");
//   - an answer to HEAD has the headers only (Content-Length as for GET).
//
// Thread-safety: used by the one handler thread that got it.
class TIdHTTPResponseInfo {
 public:
  // Receives the answer when it is written: once per instance.
  using TWriter = std::function<void(const TIdHTTPResponseInfo&)>;

  explicit TIdHTTPResponseInfo(TWriter Writer);
  TIdHTTPResponseInfo(const TIdHTTPResponseInfo&) = delete;
  TIdHTTPResponseInfo& operator=(const TIdHTTPResponseInfo&) = delete;

  void SetResponseNo(int32_t Code) { ResponseNo = Code; }
  int32_t GetResponseNo() const { return ResponseNo; }
  void SetAuthRealm(const std::string& Realm) { AuthRealm = Realm; }
  const std::string& GetAuthRealm() const { return AuthRealm; }
  void SetContentText(const std::string& Text) { ContentText = Text; }
  const std::string& GetContentText() const { return ContentText; }
  // Empty means the default content type.
  void SetContentType(const std::string& Type) { ContentType = Type; }
  const std::string& GetContentType() const { return ContentType; }

  // Writes the answer now, as set so far; later calls do nothing.
  void WriteContent();
  bool HeaderHasBeenWritten() const { return Written; }

 private:
  TWriter Writer;
  int32_t ResponseNo = 200;
  std::string AuthRealm;
  std::string ContentText;
  std::string ContentType;
  bool Written = false;
};

// Runs on a handler thread for each complete GET, HEAD or POST request. An
// exception that escapes it is answered with status 500 and its what() as the
// body, unless the answer has been written already.
using TIdHTTPCommandEvent = std::function<void(TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo)>;

// Bounds that keep clients from exhausting the server.
struct TIdHTTPServerLimits {
  std::size_t MaxHeadSize = 8 * 1024;              // request line and header fields
  std::size_t MaxBodySize = 64 * 1024;
  std::chrono::milliseconds ReadTimeout{5000};      // the whole request must arrive within it
  std::chrono::milliseconds WriteTimeout{5000};     // an answer the client does not take in it is dropped
  int32_t MaxHandlerThreads = 256;                  // handlers running at once
  int32_t MaxConnections = 4096;                    // open connections, each state counted
  std::chrono::milliseconds DrainTimeout{5000};     // how long deactivation waits for handlers
  // A handler thread that has answered waits this long for the next request
  // before it ends, so a busy server does not start a thread per request;
  // at most MaxIdleThreads wait at once.
  std::chrono::milliseconds IdleThreadKeep{2000};
  int32_t MaxIdleThreads = 8;
};

// Activation failed: the address or port cannot be opened for listening.
class EIdHTTPServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The listening socket, the I/O thread and the connections of one activation;
// handler threads share it, so it lives until the last of them has ended.
class TIdHTTPServerCore;

class TIdHTTPServer {
 public:
  TIdHTTPServer();
  TIdHTTPServer(const TIdHTTPServer&) = delete;
  TIdHTTPServer& operator=(const TIdHTTPServer&) = delete;
  // Deactivates.
  ~TIdHTTPServer();

  // Set before activation; not set means every request gets an empty 200.
  TIdHTTPCommandEvent OnCommandGet;

  // The port to listen on; 0 lets the system choose one (see GetBoundPort).
  void SetDefaultPort(uint16_t Port) { DefaultPort = Port; }
  // An IPv4 or IPv6 address in text form; "0.0.0.0" (every IPv4 interface) by default.
  void SetBindAddress(const std::string& Address) { BindAddress = Address; }
  void SetLimits(const TIdHTTPServerLimits& Value) { Limits = Value; }
  const TIdHTTPServerLimits& GetLimits() const { return Limits; }

  // true: starts listening, or throws EIdHTTPServerError and stays inactive.
  // false: deactivates as described above. Setting the current state again does nothing.
  void SetActive(bool Value);
  bool GetActive() const { return Core != nullptr; }
  // The port being listened on while active, else 0.
  uint16_t GetBoundPort() const;

 private:
  uint16_t DefaultPort = 0;
  std::string BindAddress = "0.0.0.0";
  TIdHTTPServerLimits Limits;
  std::shared_ptr<TIdHTTPServerCore> Core;  // set while active
};

#endif  // VOLO_PLATFORM_HTTP_COMPONENT_H_
