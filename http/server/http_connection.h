// The connections of the HTTP listener (http/server/http_listener.h)
// and the I/O threads they live on: the part of the server core that reads a
// request, hands it to OnRequest, writes the answer and closes.
//
// THTTPIoThread: one I/O thread with its io_context, its listening socket
// and its open connections; everything in it but Io's post and Thread is used
// on that thread only.
// THTTPConnection: one client connection. Every method but Deliver (through
// its THTTPResponse) runs on the connection's I/O thread; Deliver runs
// wherever the answer is written. The connection keeps its owner (the core,
// with the io_context its socket belongs to) alive; its thread's list holds
// it until Close.
#ifndef VOLO_HTTP_SERVER_HTTP_CONNECTION_H_
#define VOLO_HTTP_SERVER_HTTP_CONNECTION_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "http/server/http_codec.h"
#include "http/server/http_listener.h"

// Bytes read from a socket at a time, into the I/O thread's buffer.
constexpr std::size_t kHTTPReadChunk = 16 * 1024;

class THTTPConnection;
using TConnectionList = std::list<std::shared_ptr<THTTPConnection>>;

// One I/O thread: its io_context, its listening socket, its connections.
// Everything but Io's post and Thread is used on the thread itself only.
struct THTTPIoThread {
  THTTPIoThread() : Io(1), Work(Io.get_executor()), Acceptor(Io), RetryTimer(Io) {}

  boost::asio::io_context Io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work;
  boost::asio::ip::tcp::acceptor Acceptor;
  boost::asio::ip::tcp Protocol = boost::asio::ip::tcp::v4();  // the listening socket's, and so its connections'
  boost::asio::steady_timer RetryTimer;
  TConnectionList Connections;  // each open connection, until it closes
  THTTPDateCache Date;
  std::array<char, kHTTPReadChunk> Scratch{};
  bool Closing = false;  // deactivation has begun: no more lingering
  std::thread Thread;
};

// What the connections of one activation share: the settings and the event,
// constant after activation, and the count of open connections.
struct THTTPServices {
  THTTPLimits Limits;
  THTTPRouteEvent Route;
  std::atomic<int32_t> ConnectionCount{0};
};

// One client connection: reads one request, has it answered, writes one
// answer, then closes. Every method but Deliver runs on the connection's I/O
// thread.
class THTTPConnection : public std::enable_shared_from_this<THTTPConnection> {
 public:
  // Owner keeps Services and Thread alive as long as the connection lives.
  // Fd is the accepted socket, non-blocking; the connection owns it.
  THTTPConnection(std::shared_ptr<void> Owner, THTTPServices& Services, THTTPIoThread& Thread, int Fd);
  THTTPConnection(const THTTPConnection&) = delete;
  THTTPConnection& operator=(const THTTPConnection&) = delete;

  void Start(TConnectionList::iterator Where);
  void Close();
  bool IsWriting() const { return State == TState::kWriting; }

 private:
  enum class TState { kReading, kHandling, kWriting, kLingering, kClosed };

  // Reads what is there, then waits until more comes.
  void Read();
  void WaitReadable();
  void OnBytes(std::string_view Bytes);
  // The body of a request that was taken at its head (100-continue).
  void OnBody(std::string_view Bytes);
  // The request, or with HeadOnly its head, goes to the route.
  void OnRequest(bool HeadOnly);
  // The client ended its side (eof) or reset the connection while its
  // request is handled, or before.
  void OnClientEnd(const boost::system::error_code& Error);
  // The first bytes of the answer, ahead of the rest, unless the answer is
  // on its way; once.
  void SendAnswerStart();
  // After the client's end of sending: waits for its reset.
  void WaitForReset();
  // The interim "100 Continue", at most once.
  void SendContinue();
  // The answer in Response (nullptr: none, close), from any thread.
  void Deliver(const THTTPResponse* Response);
  void Send(THTTPAnswer Answer);
  void OnWritten();
  void ArmTimer(std::chrono::steady_clock::time_point Deadline);
  // The socket as the I/O thread's reactor watches it, for a wait; the
  // reactor takes it on the first call. A connection whose request and
  // answer need no wait is never watched, which saves that system call.
  boost::asio::ip::tcp::socket& Watched();
  // Reads and writes straight on Fd, which is non-blocking: as the socket's
  // read_some and write_some would, without making the reactor watch it.
  std::size_t ReadSome(boost::system::error_code& Error);
  std::size_t WriteSome(const boost::asio::const_buffer* Buffers, std::size_t Count, boost::system::error_code& Error,
                        int Flags = 0);
  // Whether the request was read whole with nothing after it, so that the
  // connection closes as soon as its answer is written.
  bool NothingUnread() const;
  // Turns the answer not yet written into a 500 with Text, for an exception
  // from OnRequest.
  void Fail(const std::string& Text);

  const std::shared_ptr<void> Owner;  // first: the socket goes before its io_context
  THTTPServices& Services;
  THTTPIoThread& Thread;
  const int Fd;
  boost::asio::ip::tcp::socket Socket;  // holds Fd once Watched has been called
  // Bytes may still wait unread once the answer is out: the request was not
  // read to its end, bytes came after it, or the last read filled the buffer.
  bool MayHaveUnread = false;
  std::optional<boost::asio::steady_timer> Timer;  // made when a wait is needed
  const std::chrono::steady_clock::time_point ReadDeadline;
  THTTPRequestParser Parser;
  std::string Pending;  // the bytes of an incomplete head
  std::shared_ptr<std::atomic<bool>> ClientGone = std::make_shared<std::atomic<bool>>(false);
  std::optional<THTTPResponse> Response;  // from the complete request on
  THTTPAnswer Answer;                         // kept while it is written
  TConnectionList::iterator Position;
  TState State = TState::kReading;
  bool Waiting = false;  // a wait for readability is on its way
  bool Head = false;
  bool BodyPending = false;  // the body of a request taken at its head is still read
  bool ContinueSent = false;
  std::size_t HeadSent = 0;  // bytes of the answer's head sent ahead (SendAnswerStart)
};

#endif  // VOLO_HTTP_SERVER_HTTP_CONNECTION_H_
