// The broker's address as the command line gives it:
// mqtt://[USER@]HOST[:PORT], where HOST is a name, an IPv4 address or an IPv6
// address in brackets, and PORT defaults to 1883. A password never goes in
// it: it comes from a file of its own (mqtt/broker_password.h).
//
// Pure functions; any thread may call them.
#ifndef VOLO_MQTT_BROKER_URL_H_
#define VOLO_MQTT_BROKER_URL_H_

#include <cstdint>
#include <optional>
#include <string>

inline constexpr uint16_t kDefaultBrokerPort = 1883;

struct TBrokerAddress {
  std::string User;  // empty: the broker is asked without a user name
  std::string Host;  // without brackets
  uint16_t Port = kDefaultBrokerPort;

  bool operator==(const TBrokerAddress&) const = default;
};

// The address that Url names; none when it is not of the form above: another
// scheme, an empty host or user, a port outside 1..65535, a path, a ":" in
// the user part (a password), blanks or control characters anywhere.
std::optional<TBrokerAddress> ParseBrokerUrl(const std::string& Url);

// "HOST:PORT", IPv6 addresses in brackets: how console lines name the broker.
std::string BrokerName(const TBrokerAddress& Broker);

#endif  // VOLO_MQTT_BROKER_URL_H_
