/*
 * Turns the MQTT arguments into a TMqttOptions that starts out with its defaults. ParseMqttOptions
 * asks LastValue for one option after another and overwrites a field only when a value was given
 * and passes its check. The first bad value ends the parse with an exception, so no half-filled
 * options get out.
 */
#include "app/mqtt_options.h"

#include <charconv>

namespace {

// The value of the last "--Name=VALUE" among Arguments; none when not given.
std::optional<std::string> LastValue(const std::vector<std::string>& Arguments, const std::string& Name) {
  // The "=" keeps "mqtt" from matching "--mqtt-discovery=".
  const std::string Head = "--" + Name + "=";
  std::optional<std::string> Value;
  for (const std::string& Argument : Arguments) {
    if (Argument.starts_with(Head)) Value = Argument.substr(Head.size());
  }
  return Value;
}

}  // namespace

TMqttOptions ParseMqttOptions(const std::vector<std::string>& Arguments) {
  TMqttOptions Options;
  // An empty last --mqtt= leaves Broker unset, even after an earlier valid URL.
  if (const std::optional<std::string> Url = LastValue(Arguments, "mqtt"); Url && !Url->empty()) {
    Options.Broker = ParseBrokerUrl(*Url);
    if (!Options.Broker) throw EMqttOptionError("--mqtt: not mqtt://[USER@]HOST[:PORT]");
  }
  if (const std::optional<std::string> Refresh = LastValue(Arguments, "refresh")) {
    // Stays -1 for text that is not all digits, so the one range test below refuses that too. Six
    // digits, 999999 at most, always fit an int32_t.
    int32_t Seconds = -1;
    const char* End = Refresh->data() + Refresh->size();
    const bool Digits = !Refresh->empty() && Refresh->size() <= 6 && Refresh->find_first_not_of("0123456789") == std::string::npos;
    if (Digits) std::from_chars(Refresh->data(), End, Seconds);
    if (Seconds < 0 || Seconds > TMqttOptions::kMaxRefreshSeconds) {
      throw EMqttOptionError("--refresh: not a number of seconds from 0 to " +
                             std::to_string(TMqttOptions::kMaxRefreshSeconds));
    }
    Options.RefreshSeconds = Seconds;
  }
  if (const std::optional<std::string> Prefix = LastValue(Arguments, "mqtt-discovery")) {
    if (!IsDiscoveryPrefix(*Prefix)) throw EMqttOptionError("--mqtt-discovery: not a topic prefix");
    Options.DiscoveryPrefix = *Prefix;
  }
  if (const std::optional<std::string> Path = LastValue(Arguments, "mqtt-password-file")) {
    if (Path->empty()) throw EMqttOptionError("--mqtt-password-file: empty");
    Options.PasswordFile = *Path;
  }
  return Options;
}
