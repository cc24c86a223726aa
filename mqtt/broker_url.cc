/*
 * Splits a broker URL into user, host and port, and writes host and port back for display.
 * ParseBrokerUrl works from the left on what remains: the scheme, the user up to the "@", then the
 * host with its port. A part that does not fit ends it with an empty optional, so a caller gets a
 * whole address or none.
 */
#include "mqtt/broker_url.h"

#include <algorithm>
#include <charconv>

namespace {

const std::string kScheme = "mqtt://";

bool IsPrintableWithoutBlank(const std::string& Text) {
  return std::all_of(Text.begin(), Text.end(), [](char C) {
    const auto Byte = static_cast<unsigned char>(C);
    return Byte > 0x20 && Byte != 0x7f;
  });
}

std::optional<uint16_t> ParsePort(const std::string& Text) {
  // Five digits at most keep the value to 99999, so from_chars cannot overflow and its result
  // needs no check.
  if (Text.empty() || Text.size() > 5 || Text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned Value = 0;
  std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (Value < 1 || Value > 65535) return std::nullopt;
  return static_cast<uint16_t>(Value);
}

}  // namespace

std::optional<TBrokerAddress> ParseBrokerUrl(const std::string& Url) {
  if (!Url.starts_with(kScheme) || !IsPrintableWithoutBlank(Url)) return std::nullopt;
  std::string Rest = Url.substr(kScheme.size());
  if (Rest.find_first_of("/?#") != std::string::npos) return std::nullopt;
  TBrokerAddress Broker;
  const std::size_t At = Rest.rfind('@');
  if (At != std::string::npos) {
    Broker.User = Rest.substr(0, At);
    // The last "@" splits, so an earlier one lands in User and is refused here.
    if (Broker.User.empty() || Broker.User.find_first_of(":@") != std::string::npos) return std::nullopt;
    Rest = Rest.substr(At + 1);
  }
  std::string PortText;
  if (Rest.starts_with('[')) {
    const std::size_t Close = Rest.find(']');
    if (Close == std::string::npos) return std::nullopt;
    Broker.Host = Rest.substr(1, Close - 1);
    if (Broker.Host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
    const std::string After = Rest.substr(Close + 1);
    if (!After.empty()) {
      if (!After.starts_with(':')) return std::nullopt;
      PortText = After.substr(1);
      if (PortText.empty()) return std::nullopt;
    }
  } else {
    // An IPv6 address without brackets fails: "fe80::1" splits into host "fe80" and port ":1",
    // which ParsePort refuses.
    const std::size_t Colon = Rest.find(':');
    Broker.Host = Rest.substr(0, Colon);
    if (Colon != std::string::npos) {
      PortText = Rest.substr(Colon + 1);
      if (PortText.empty()) return std::nullopt;
    }
    if (Broker.Host.find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  if (Broker.Host.empty()) return std::nullopt;
  // Empty now means that no colon came, so the default port stays.
  if (!PortText.empty()) {
    const std::optional<uint16_t> Port = ParsePort(PortText);
    if (!Port) return std::nullopt;
    Broker.Port = *Port;
  }
  return Broker;
}

std::string BrokerName(const TBrokerAddress& Broker) {
  // A parsed host holds a colon only if it came in brackets.
  const bool V6 = Broker.Host.find(':') != std::string::npos;
  return (V6 ? "[" + Broker.Host + "]" : Broker.Host) + ":" + std::to_string(Broker.Port);
}
