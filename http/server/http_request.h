// THTTPRequest: the request object of the HTTP listener
// (http/server/http_listener.h): a request as OnRequest sees it,
// filled in by the codec (http/server/http_codec.h).
// A plain record, used by one thread at a time.
#ifndef VOLO_HTTP_SERVER_HTTP_REQUEST_H_
#define VOLO_HTTP_SERVER_HTTP_REQUEST_H_

#include <cstdint>
#include <string>

struct THTTPRequest {
  std::string Method;       // the method: "GET", "HEAD" or "POST"
  // The request target's path up to its first "?", not percent-decoded: the
  // target as it came for the origin form ("/on/1-2?x" gives "/on/1-2"); for
  // an absolute target of the http or https scheme (in any case) its path,
  // "/" when it has none ("http://h:8080/on/1-2" gives "/on/1-2",
  // "http://h:8080?x" gives "/"). Any other target, as it came.
  std::string URI;
  bool AuthExists = false;  // an "Authorization" header of the Basic scheme came
  std::string AuthUsername; // decoded credentials before their first ":"
  std::string AuthPassword; // decoded credentials after their first ":"; empty without one
  int32_t Version = 11;     // the request's HTTP version: 10 for HTTP/1.0, 11 for HTTP/1.1
  // An HTTP/1.1 request with "Expect: 100-continue" (in any case) and a body
  // (Content-Length above 0, or chunked); its client may wait for the
  // interim answer kHTTPContinueAnswer (http/server/http_codec.h) before it
  // sends the body. HTTP/1.0 requests never.
  bool ExpectContinue = false;
};

#endif  // VOLO_HTTP_SERVER_HTTP_REQUEST_H_
