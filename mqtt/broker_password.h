// The broker's password, from a file of its own: never from the command line,
// where "ps" shows it, nor from a configuration file. The service hands it
// over as the systemd credential kBrokerCredentialName (LoadCredential=).
//
// The file is read with care, as anyone may name any path: it is opened
// without waiting (a FIFO or a device never holds the start up), and must be
// a regular file of at most kMaxPasswordFileSize bytes.
//
// Free functions without state; call them before other threads change the
// environment.
#ifndef VOLO_MQTT_BROKER_PASSWORD_H_
#define VOLO_MQTT_BROKER_PASSWORD_H_

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

// A password file that was named but cannot be used; the message says why.
class EBrokerPasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kBrokerCredentialName[] = "voloctl.mqtt";
inline constexpr char kNoBrokerPassword[] = "none";
inline constexpr std::size_t kMaxPasswordFileSize = 4096;

// The password in the file at Path: its text without one line feed at its
// end (an empty file: the empty password). Throws EBrokerPasswordError when
// the file cannot be opened, is not a regular file, is larger than
// kMaxPasswordFileSize, or holds a line feed within the password or a NUL.
std::string ReadPasswordFile(const std::string& Path);

// The password of the file PasswordFile when it is not empty; else that of
// the credential kBrokerCredentialName in $CREDENTIALS_DIRECTORY when there
// is one, where the word kNoBrokerPassword stands for none (the service
// hands it over when the administrator has no password file); else none. An
// empty password is none too. Throws EBrokerPasswordError as
// ReadPasswordFile does.
std::optional<std::string> BrokerPassword(const std::string& PasswordFile);

#endif  // VOLO_MQTT_BROKER_PASSWORD_H_
