// A tiny HTTP/1.1 client for tests, on raw TCP to 127.0.0.1, so that a test
// can send well-formed requests and malformed bytes alike and see the answer
// exactly as it came off the wire. It expects the server to close the
// connection after its answer.
//
// Failures to connect or send throw std::runtime_error, which fails the test.
// Each function and each THttpTestConnection is for one thread at a time.
#ifndef VOLO_TESTS_SUPPORT_HTTP_CLIENT_H_
#define VOLO_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// An answer split into its parts.
struct THttpReply {
  bool Complete = false;  // a status line and a header block ending in CR LF CR LF came
  bool Closed = false;    // the server closed the connection (else the wait ran out)
  std::string StatusLine; // e.g. "HTTP/1.1 200 OK"
  int32_t Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, as sent
  std::string Body;       // everything after the header block
  int32_t Interim = 0;    // interim (1xx) answers that came before it, as a client reads over them

  // The first value of the header Name (any letter case); empty when missing.
  std::string Header(const std::string& Name) const;
  bool HasHeader(const std::string& Name) const;
};

// Splits Raw, the bytes a server sent, into a reply, after the interim
// answers it may begin with.
THttpReply ParseReply(const std::string& Raw);

// A TCP connection to 127.0.0.1:Port.
class THttpTestConnection {
 public:
  explicit THttpTestConnection(int32_t Port);
  THttpTestConnection(const THttpTestConnection&) = delete;
  THttpTestConnection& operator=(const THttpTestConnection&) = delete;
  ~THttpTestConnection();

  void Send(const std::string& Bytes);
  // Ends the sending side (a half-close): the server sees the end of the
  // request's bytes, and the answer can still be read.
  void ShutdownSend();
  // Reads until what has come so far contains Text, or Milliseconds have
  // passed; what has come so far. What is read stays for ReadReply.
  std::string ReadUntil(const std::string& Text, uint32_t Milliseconds = 5000);
  // Reads until the server closes the connection or Milliseconds have passed.
  THttpReply ReadReply(uint32_t Milliseconds = 5000);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// Sends Bytes on a new connection and reads the reply.
THttpReply SendRaw(int32_t Port, const std::string& Bytes, uint32_t Milliseconds = 5000);

// The request "Method Target HTTP/1.1" with Host, "Connection: close",
// ExtraHeaders (each line ending in CR LF) and, when Body is not empty, its
// Content-Length and Body.
std::string BuildRequest(const std::string& Method, const std::string& Target, const std::string& ExtraHeaders = "",
                         const std::string& Body = "");

// SendRaw(BuildRequest(...)).
THttpReply HttpRequest(int32_t Port, const std::string& Method, const std::string& Target,
                       const std::string& ExtraHeaders = "", const std::string& Body = "");

// "Authorization: Basic " + Base64(UserName ":" Password) + CR LF.
std::string BasicAuthHeader(const std::string& UserName, const std::string& Password);

// Clients that keep asking for pages (each seventh one "/mac", the others
// "/help") on 127.0.0.1:Port, one connection a request, each request sent in
// two pieces so that a server is often caught reading one; refused and reset
// connections are tried again after a millisecond. From construction until
// Stop (or destruction); for the creating thread only.
class TPageLoad {
 public:
  TPageLoad(int32_t Port, int32_t Clients);
  TPageLoad(const TPageLoad&) = delete;
  TPageLoad& operator=(const TPageLoad&) = delete;
  ~TPageLoad() { Stop(); }

  // Ends the clients and waits for them.
  void Stop();
  // Requests answered completely so far.
  int64_t Answered() const { return AnsweredCount.load(); }

 private:
  std::atomic<bool> Stopped{false};
  std::atomic<int64_t> AnsweredCount{0};
  std::vector<std::thread> Clients;
};

// A TCP port of 127.0.0.1 that no one listened on a moment ago.
int32_t FindFreePort();

// True once the server on Port of the calling thread's network namespace
// holds at least Connections established connections and has read every
// byte sent on each of them (the kernel's receive queues are empty); false
// after Milliseconds. A request sent before the call has then reached the
// server, whatever the server does with it next.
bool WaitForRequestsRead(int32_t Port, std::size_t Connections, int64_t Milliseconds);

#endif  // VOLO_TESTS_SUPPORT_HTTP_CLIENT_H_
