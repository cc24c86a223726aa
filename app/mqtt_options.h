// The HTTP mode's MQTT options, long ones with their value after "=":
//   --mqtt=mqtt://[USER@]HOST[:PORT]  the broker to bridge to (empty: none)
//   --refresh=SECONDS                 how often a scan collects every socket
//                                     (default 30, 0 for never)
//   --mqtt-discovery=PREFIX           the discovery prefix (default
//                                     homeassistant)
//   --mqtt-password-file=PATH         the broker's password; without it, the
//                                     credential voloctl.mqtt, if any
// The last of each counts. They take effect in the HTTP mode only; a
// malformed value is refused in every mode, as the program says
// "Invalid option" for it.
//
// Free functions without state.
#ifndef VOLO_APP_MQTT_OPTIONS_H_
#define VOLO_APP_MQTT_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt/bridge_topics.h"
#include "mqtt/broker_url.h"

// An MQTT option whose value is malformed.
class EMqttOptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TMqttOptions {
  static constexpr int32_t kDefaultRefreshSeconds = 30;
  static constexpr int32_t kMaxRefreshSeconds = 86400;

  std::optional<TBrokerAddress> Broker;  // none: no bridge
  int32_t RefreshSeconds = kDefaultRefreshSeconds;
  std::string DiscoveryPrefix = kDefaultDiscoveryPrefix;
  std::string PasswordFile;  // empty: the credential, if any
};

// The options among Arguments (the command line without the program name,
// accepted by the option check). Throws EMqttOptionError, naming the option,
// for a malformed URL, a refresh that is not a number of seconds from 0 to
// kMaxRefreshSeconds, a discovery prefix that IsDiscoveryPrefix refuses, or
// an empty password file name.
TMqttOptions ParseMqttOptions(const std::vector<std::string>& Arguments);

#endif  // VOLO_APP_MQTT_OPTIONS_H_
