// The JSON bodies of the HTTP control server's answers, built here alone:
// the plain result, one socket and the list of sockets. The texts given are
// put in unchanged.
//
// Pure functions; any thread may call them.
#ifndef VOLO_HTTP_JSON_ANSWER_H_
#define VOLO_HTTP_JSON_ANSWER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/socket_list.h"

// "{"result": true}" or "{"result": false}".
std::string ResultAnswer(bool Result);

// "{"result": true, "ip": "192.0.2.11", "mac": "7A-76-19-0B-94-28", "state": "on"}".
std::string SocketAnswer(const std::string& IpAddress, const std::string& MacAddress, int32_t State);

// "{"result": true, "sockets": [{"ip": ..., "mac": ..., "state": ...}, ...]}",
// the sockets in the order given.
std::string ListAnswer(const std::vector<TScannedSocket>& Sockets);

// A socket's state as the answers and the console write it: "off" for 0,
// "on" for anything else.
const char* StateWord(int32_t State);

#endif  // VOLO_HTTP_JSON_ANSWER_H_
