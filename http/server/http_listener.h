// THTTPListener: the HTTP listener, with its request object
// THTTPRequest (http/server/http_request.h) and its response object
// THTTPResponse.
//
// What it does: it listens on a TCP port from activation on, with one I/O
// thread per core, each accepting on its own socket of the port; reads each
// request on the I/O thread that accepted it, so a client that connects and
// sends nothing costs no thread; and serves one request per connection (the
// answer carries "Connection: close" and the connection is closed after it).
// A complete GET, HEAD or POST request goes to OnRequest on the I/O
// thread, which answers it there or keeps its answer open to give it later,
// from any thread (THTTPResponse::Defer); without OnRequest every
// request gets an empty 200.
//
// "Expect: 100-continue" (RFC 9110 section 10.1.1): such a request goes to
// OnRequest as soon as its head is complete, before its body. An answer
// that is known then (a refusal, a page) goes out at once, without the body
// being read; otherwise the interim "100 Continue" goes out, the body is read
// and dropped, and the request goes on as any other. No other request gets
// "100 Continue".
//
// A client that ends its sending side (a half-close) while its request is
// handled may still read: the end is seen once, nothing more is read, and
// the answer's first bytes go ahead so that a client that has closed its
// socket answers them with a reset. Then the request is withdrawn (see
// THTTPResponse::SetOnClientEnd) and its connection closed; otherwise
// the answer goes out as it comes.
//
// Answers the listener gives by itself, without calling OnRequest:
//   400  malformed request; an HTTP/1.1 request without Host, or any request
//        with more than one Host line or more than one Authorization line; a
//        Transfer-Encoding whose final coding is not "chunked"; an
//        "Authorization: Basic" value that is not Base64
//   405  any method other than GET, HEAD and POST (with "Allow: GET, HEAD, POST")
//   413  body larger than THTTPLimits::MaxBodySize
//   414  request line alone larger than MaxHeadSize
//   431  request line and header fields larger than MaxHeadSize
// Each is answered as soon as the bytes show it: those the head decides
// before any body byte is read (http/server/http_codec.h).
// A request body is never kept: it is checked against its limit and dropped.
// A request that is not complete within ReadTimeout, and a connection beyond
// MaxConnections, is closed without an answer. After an answer the server
// closes at once when the client has sent nothing more; otherwise it reads and
// drops what the client still sends, for up to a second, so that closing
// does not reset the answer away.
//
// Ownership and threads: the owner configures the instance (the events,
// SetDefaultPort, SetBindAddress, SetLimits) and switches it on and off with
// SetActive, from one thread at a time, each call ordered after the one
// before (the control server activates it on its creator's thread and
// deactivates it on its own), never from an I/O thread or inside
// OnRequest. OnRequest runs on the I/O threads, several at once,
// and must be safe for that. The listener keeps a copy of it, with
// everything it holds, until the last connection has ended; so the state
// that the event owns by shared_ptr outlives every request.
// Deactivation (SetActive(false), or destruction) stops listening, closes
// connections still reading a request, then ends the I/O threads as soon as
// the answers on their way are written (each within WriteTimeout), closing
// everything else: a deferred answer not yet written is dropped.
#ifndef VOLO_HTTP_SERVER_HTTP_LISTENER_H_
#define VOLO_HTTP_SERVER_HTTP_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/server/http_request.h"

// The answer to one request. OnRequest sets status, realm and body, and
// may write the answer at once with WriteContent; whatever it leaves
// unwritten the listener writes after it returns. How the fields go out:
// THTTPAnswerFields (http/server/http_codec.h).
//
// OnRequest may instead keep the answer open with Defer: the listener
// then writes nothing after it returns, and whoever holds the handle that
// Defer gives sets the fields and calls WriteContent (or Disconnect) later,
// from any one thread at a time. The handle keeps the connection until it is
// released; an answer written after the connection has closed goes nowhere.
//
// Thread-safety: used by one thread at a time: the I/O thread in
// OnRequest, then the holder of a deferred answer. HeaderHasBeenWritten
// may be called from any thread (the I/O thread asks it while a deferred
// answer is written elsewhere).
class THTTPResponse {
 public:
  // Receives the answer when it is written (nullptr: Disconnect): once per instance.
  using TWriter = std::function<void(const THTTPResponse*)>;
  // Gives a handle to this answer that keeps its connection alive.
  using TKeeper = std::function<std::shared_ptr<THTTPResponse>()>;
  // The client has ended its side of the connection (Gone false: it may still
  // read, or may have closed; nothing tells these apart yet), or is gone for
  // certain (Gone true: its end reset the connection).
  using TClientEndEvent = std::function<void(bool Gone)>;

  explicit THTTPResponse(TWriter Writer, TKeeper Keeper = nullptr);
  THTTPResponse(const THTTPResponse&) = delete;
  THTTPResponse& operator=(const THTTPResponse&) = delete;

  void SetResponseNo(int32_t Code) { ResponseNo = Code; }
  int32_t GetResponseNo() const { return ResponseNo; }
  void SetAuthRealm(const std::string& Realm) { AuthRealm = Realm; }
  const std::string& GetAuthRealm() const { return AuthRealm; }
  void SetContentText(std::string Text) { ContentText = std::move(Text); }
  const std::string& GetContentText() const { return ContentText; }
  // Empty means the default content type.
  void SetContentType(const std::string& Type) { ContentType = Type; }
  const std::string& GetContentType() const { return ContentType; }

  // Writes the answer now, as set so far; later calls do nothing.
  void WriteContent();
  // True once the answer is out of the handler's hands: written
  // (WriteContent), disconnected (Disconnect) or taken over (TakeOver).
  bool HeaderHasBeenWritten() const { return Written.load(); }

  // Closes the connection without any answer; later writes do nothing.
  void Disconnect();
  // For the listener: it answers in place of whoever holds a deferred
  // answer, whose later writes then do nothing. False when the answer has
  // been written or disconnected already.
  bool TakeOver() { return !Written.exchange(true); }

  // In OnRequest only: keeps the answer open (see above). Null when the
  // listener offers no deferring (a response made outside a connection).
  std::shared_ptr<THTTPResponse> Defer();
  bool IsDeferred() const { return Deferred; }
  // In OnRequest only, with Defer: Event runs on the I/O thread as the
  // client ends its side and again should it turn out gone, until the answer
  // is written. Of a client that ends its side while its answer is deferred
  // the listener asks whether it still reads by sending the answer's first
  // bytes ahead (kHTTPAnswerStart, http/server/http_codec.h): a closed socket
  // answers them with a reset.
  void SetOnClientEnd(TClientEndEvent Event) { OnClientEnd = std::move(Event); }
  // For the listener: the client's end, as above.
  void ClientEnded(bool Gone) {
    if (OnClientEnd) OnClientEnd(Gone);
  }

 private:
  TWriter Writer;
  TKeeper Keeper;
  TClientEndEvent OnClientEnd;
  int32_t ResponseNo = 200;
  std::string AuthRealm;
  std::string ContentText;
  std::string ContentType;
  // Set by the first WriteContent, Disconnect or TakeOver, on whichever
  // thread writes a deferred answer; read by the I/O thread as the client
  // ends its side.
  std::atomic<bool> Written{false};
  bool Deferred = false;
};

// The content type of an answer that tells a failure: its text may carry
// request text, so it never goes out as markup.
inline constexpr const char* kFailureContentType = "text/plain; charset=utf-8";

// Runs on an I/O thread for a complete GET, HEAD or POST request (or the head
// of one that expects "100 Continue"); must not block. When it returns, what
// it left unwritten is written at once, unless it deferred the answer. An
// exception that escapes it is answered with status 500 and its what() as
// the body (FailureContentType), unless the answer has been written already.
using THTTPRouteEvent = std::function<void(THTTPRequest& Request, THTTPResponse& Response)>;

// Bounds that keep clients from exhausting the server.
struct THTTPLimits {
  std::size_t MaxHeadSize = 8 * 1024;              // request line and header fields
  std::size_t MaxBodySize = 64 * 1024;
  std::chrono::milliseconds ReadTimeout{5000};      // the whole request must arrive within it
  std::chrono::milliseconds WriteTimeout{5000};     // an answer the client does not take in it is dropped
  int32_t MaxConnections = 4096;                    // open connections, each state counted
  int32_t IoThreads = 0;                            // 0: one per core
};

// Activation failed: the address or port cannot be opened for listening.
class EIdHTTPServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The listening sockets, the I/O threads and the connections of one
// activation; the connections share it, so it lives until the last of them
// has ended.
class THTTPListenerCore;

class THTTPListener {
 public:
  THTTPListener();
  THTTPListener(const THTTPListener&) = delete;
  THTTPListener& operator=(const THTTPListener&) = delete;
  // Deactivates.
  ~THTTPListener();

  // Set before activation; when it is not set every request gets an empty 200.
  THTTPRouteEvent OnRequest;

  // The port to listen on; 0 lets the system choose one (see GetBoundPort).
  void SetDefaultPort(uint16_t Port) { DefaultPort = Port; }
  // An IPv4 or IPv6 address in text form; "0.0.0.0" (every IPv4 interface) by default.
  void SetBindAddress(const std::string& Address) { BindAddress = Address; }
  void SetLimits(const THTTPLimits& Value) { Limits = Value; }

  // true: starts listening, or throws EIdHTTPServerError and stays inactive;
  // a port that another socket listens on is refused, also when that socket
  // shares its port with others. false: deactivates as described above.
  // Setting the current state again does nothing.
  void SetActive(bool Value);
  bool GetActive() const { return Core != nullptr; }
  // The port being listened on while active, else 0.
  uint16_t GetBoundPort() const;

 private:
  uint16_t DefaultPort = 0;
  std::string BindAddress = "0.0.0.0";
  THTTPLimits Limits;
  std::shared_ptr<THTTPListenerCore> Core;  // set while active
};

#endif  // VOLO_HTTP_SERVER_HTTP_LISTENER_H_
