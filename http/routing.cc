/*
 * Classifies a request path by substring tests and turns it into a command, keeping no state.
 * RouteOf comes first; CommandOf repeats its tests on a path routed kCommand, so a change to one
 * usually needs the other. LineOf then reduces that command's MAC text to a queue key.
 */
#include "http/routing.h"

#include <cctype>
#include <string_view>

#include "common/text.h"
#include "protocol/mac_address.h"

namespace {

const char* const kSocketsPath = "/sockets";
constexpr std::string_view kStatePrefix = "/state/";

bool Contains(const std::string& URI, const char* Text) { return URI.find(Text) != std::string::npos; }

// The MAC text of a switch URI: its third "/"-separated piece.
std::string MacOf(const std::string& URI) { return GetTokenCount(URI, '/') > 2 ? GetToken(URI, 2, '/') : ""; }

// The routes of their own exact paths, apart from the matching of the others.
bool IsSocketsRoute(const std::string& URI) { return URI == kSocketsPath; }
bool IsStateRoute(const std::string& URI) {
  // The search starts after the prefix, at offset 7, so "/state/M" passes and "/state/M/x" does
  // not.
  return URI.starts_with(kStatePrefix) && URI.find('/', kStatePrefix.size()) == std::string::npos;
}
std::string StateMacOf(const std::string& URI) { return URI.substr(kStatePrefix.size()); }

}  // namespace

TRoute RouteOf(const std::string& URI, bool Commands) {
  if (!Contains(URI, "/scan") && !Contains(URI, "/on") && !Contains(URI, "/off") && !Contains(URI, "/mac")) {
    if (!IsSocketsRoute(URI) && !IsStateRoute(URI)) return TRoute::kHelpPage;
    // Tested before the MAC text, so without commands even a malformed one gets the empty answer.
    if (!Commands) return TRoute::kNothing;
    if (IsStateRoute(URI) && !IsMacText(StateMacOf(URI))) return TRoute::kInvalidMac;
    return TRoute::kCommand;
  }
  if (Contains(URI, "/mac")) return TRoute::kMacPage;
  if (!Commands) return TRoute::kNothing;
  if (!Contains(URI, "/scan") && !HasMacSeparator(MacOf(URI))) return TRoute::kInvalidMac;
  return TRoute::kCommand;
}

std::optional<TSocketCommand> CommandOf(const std::string& URI) {
  if (Contains(URI, "/scan")) return TSocketCommand{TSocketCommand::kScan, ""};
  if (Contains(URI, "/on/")) return TSocketCommand{TSocketCommand::kOn, MacOf(URI)};
  if (Contains(URI, "/off/")) return TSocketCommand{TSocketCommand::kOff, MacOf(URI)};
  if (IsSocketsRoute(URI)) return TSocketCommand{TSocketCommand::kSockets, ""};
  if (IsStateRoute(URI)) return TSocketCommand{TSocketCommand::kState, StateMacOf(URI)};
  // RouteOf looks for "/on" without a closing slash, so a path such as "/once/M" can be routed
  // kCommand and still end here.
  return std::nullopt;
}

std::string LineOf(const std::optional<TSocketCommand>& Command) {
  std::string Line;
  if (!Command) return Line;
  for (const char C : Command->MacAddress) {
    // With separators dropped, "aa:bb-0c" and "AABB0C" both give "AABB0C". The cast matters
    // because isxdigit is undefined for a negative char.
    if (std::isxdigit(static_cast<unsigned char>(C)) != 0) Line += static_cast<char>(std::toupper(C));
  }
  return Line;
}
