/*
 * Builds the JSON answers by joining strings, with one helper for the fields that the
 * single-socket answer and the list share. Nothing is escaped, so the texts passed in must already
 * be valid inside JSON quotes.
 */
#include "http/json_answer.h"

#include <cstddef>

namespace {

// One socket's fields: "ip": ..., "mac": ..., "state": ...
std::string SocketFields(const std::string& IpAddress, const std::string& MacAddress, int32_t State) {
  return "\"ip\": \"" + IpAddress + "\", \"mac\": \"" + MacAddress + "\", \"state\": \"" + StateWord(State) + "\"";
}

}  // namespace

std::string ResultAnswer(bool Result) { return Result ? "{\"result\": true}" : "{\"result\": false}"; }

std::string SocketAnswer(const std::string& IpAddress, const std::string& MacAddress, int32_t State) {
  return "{\"result\": true, " + SocketFields(IpAddress, MacAddress, State) + "}";
}

std::string ListAnswer(const std::vector<TScannedSocket>& Sockets) {
  std::string Answer = "{\"result\": true, \"sockets\": [";
  for (std::size_t I = 0; I < Sockets.size(); ++I) {
    // The separator goes before each entry but the first, so no comma trails; an empty list gives
    // "sockets": [].
    if (I > 0) Answer += ", ";
    Answer += "{" + SocketFields(Sockets[I].IpAddress, Sockets[I].MacAddress, Sockets[I].State) + "}";
  }
  return Answer + "]}";
}

const char* StateWord(int32_t State) { return State == 0 ? "off" : "on"; }
