// What the MQTT bridge says on the broker, and how it reads what it is told:
// the topic names, the payloads, and the discovery record of a socket in the
// convention that hubs read ("<prefix>/switch/<object id>/config").
//
//   voloctl/status                  "online" (retained), "offline" (the will)
//   voloctl/7A-76-19-0B-94-28/state "on" or "off" (retained)
//   voloctl/7A-76-19-0B-94-28/set   "on" or "off" in any case, from the hub
//   homeassistant/switch/voloctl_7a76190b9428/config  the discovery record
//
// Pure functions; any thread may call them.
#ifndef VOLO_MQTT_BRIDGE_TOPICS_H_
#define VOLO_MQTT_BRIDGE_TOPICS_H_

#include <optional>
#include <string>

#include "protocol/mac_address.h"

inline constexpr char kTopicPrefix[] = "voloctl";
inline constexpr char kStatusTopic[] = "voloctl/status";
// Every socket's command topic, for the subscription.
inline constexpr char kSetTopicFilter[] = "voloctl/+/set";
inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";
inline constexpr char kDefaultDiscoveryPrefix[] = "homeassistant";

std::string StateTopic(const TMacAddress& MacAddress);
std::string SetTopic(const TMacAddress& MacAddress);
const char* StatePayload(bool On);

// The socket that a command topic names ("voloctl/<MAC>/set", the MAC in its
// written form); none for any other topic.
std::optional<TMacAddress> SocketOfSetTopic(const std::string& Topic);

// The state that a command payload asks for: "on" or "off" in any case;
// none for anything else.
std::optional<bool> ParseSetPayload(const std::string& Payload);

// "<Prefix>/switch/voloctl_<12 lower-case hex digits>/config".
std::string DiscoveryTopic(const std::string& Prefix, const TMacAddress& MacAddress);
// The socket's discovery record: one line of JSON. Version is the program's
// ("sw_version").
std::string DiscoveryRecord(const TMacAddress& MacAddress, const std::string& Version);

// Whether Prefix may be a discovery prefix: not empty, printable without
// blanks, no wildcards ("+", "#"), no "/" at either end.
bool IsDiscoveryPrefix(const std::string& Prefix);

// Text from the broker made fit for one console line: at most MaxLength
// characters ("..." after a cut), every byte that is not printable ASCII as
// "?".
std::string ConsoleText(const std::string& Text, std::size_t MaxLength);

#endif  // VOLO_MQTT_BRIDGE_TOPICS_H_
