#include "http/routing.h"

#include <cctype>
#include <string_view>

#include "common/text.h"
#include "protocol/mac_address.h"

namespace {

const char* const SocketsPath = "/sockets";
constexpr std::string_view StatePrefix = "/state/";

bool Contains(const std::string& URI, const char* Text) { return URI.find(Text) != std::string::npos; }

// The MAC text of a switch URI: its third "/"-separated piece.
std::string MacOf(const std::string& URI) { return GetTokenCount(URI, '/') > 2 ? GetToken(URI, 2, '/') : ""; }

// The routes of their own exact paths, apart from the matching of the others.
bool IsSocketsRoute(const std::string& URI) { return URI == SocketsPath; }
bool IsStateRoute(const std::string& URI) {
  return URI.starts_with(StatePrefix) && URI.find('/', StatePrefix.size()) == std::string::npos;
}
std::string StateMacOf(const std::string& URI) { return URI.substr(StatePrefix.size()); }

}  // namespace

TRoute RouteOf(const std::string& URI, bool Commands) {
  if (!Contains(URI, "/scan") && !Contains(URI, "/on") && !Contains(URI, "/off") && !Contains(URI, "/mac")) {
    if (!IsSocketsRoute(URI) && !IsStateRoute(URI)) return TRoute::rtHelpPage;
    if (!Commands) return TRoute::rtNothing;
    if (IsStateRoute(URI) && !IsMacText(StateMacOf(URI))) return TRoute::rtInvalidMac;
    return TRoute::rtCommand;
  }
  if (Contains(URI, "/mac")) return TRoute::rtMacPage;
  if (!Commands) return TRoute::rtNothing;
  if (!Contains(URI, "/scan") && !HasMacSeparator(MacOf(URI))) return TRoute::rtInvalidMac;
  return TRoute::rtCommand;
}

std::optional<TSocketCommand> CommandOf(const std::string& URI) {
  if (Contains(URI, "/scan")) return TSocketCommand{TSocketCommand::ckScan, ""};
  if (Contains(URI, "/on/")) return TSocketCommand{TSocketCommand::ckOn, MacOf(URI)};
  if (Contains(URI, "/off/")) return TSocketCommand{TSocketCommand::ckOff, MacOf(URI)};
  if (IsSocketsRoute(URI)) return TSocketCommand{TSocketCommand::ckSockets, ""};
  if (IsStateRoute(URI)) return TSocketCommand{TSocketCommand::ckState, StateMacOf(URI)};
  return std::nullopt;
}

std::string LineOf(const std::optional<TSocketCommand>& Command) {
  std::string Line;
  if (!Command) return Line;
  for (const char C : Command->MacAddress) {
    if (std::isxdigit(static_cast<unsigned char>(C)) != 0) Line += static_cast<char>(std::toupper(C));
  }
  return Line;
}
