// The routing of the HTTP control server: what a request's URI (its path
// without the query) asks for once its credentials have passed, and the
// command it names.
//
// Routing, in this order:
//   - none of "/scan", "/on", "/off", "/mac" in it: the help page, but for
//     the two routes matched by their exact paths, "/sockets" (the list of
//     sockets) and "/state/M" with one piece M (the state of M,
//     "Invalid MacAddress!" unless IsMacText(M), protocol/mac_address.h);
//     without commands, nothing (an empty 200);
//   - "/mac" in it: the MAC page;
//   - without commands: nothing;
//   - "/scan" in it: a scan command;
//   - else the MAC text M, the third "/"-separated piece: unless
//     HasMacSeparator(M) the answer is "Invalid MacAddress!"; else "/on/" in
//     it makes a switch of M on, else "/off/" one off, else no command.
//
// Pure functions; any thread may call them.
#ifndef VOLO_HTTP_ROUTING_H_
#define VOLO_HTTP_ROUTING_H_

#include <optional>
#include <string>

#include "http/socket_command.h"

enum class TRoute {
  kHelpPage,
  kMacPage,
  kInvalidMac,  // "Invalid MacAddress!"
  kNothing,     // an empty 200: a command, but there are no commands
  kCommand,     // the command of CommandOf, or none
};

// Where URI goes; Commands tells whether the server carries out commands.
TRoute RouteOf(const std::string& URI, bool Commands);

// The command of a URI routed kCommand: "/scan" a scan, "/sockets" the
// list, "/state/M" the state of M, "/on/M" and "/off/M" a switch of M; none
// when it names none of them.
std::optional<TSocketCommand> CommandOf(const std::string& URI);

// The line of a command's socket in the command queue: its MAC text's
// hexadecimal digits in upper case, so that every written form of one
// address names one line; empty for none, the scan and the list.
std::string LineOf(const std::optional<TSocketCommand>& Command);

#endif  // VOLO_HTTP_ROUTING_H_
