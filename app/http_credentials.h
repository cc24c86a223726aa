// The credentials that the HTTP mode asks every request for, and where they
// come from: the command line (-a, --auth=), or else the credential
// "voloctl.auth" that systemd hands to the service in $CREDENTIALS_DIRECTORY
// (LoadCredential=, systemd.exec(5)).
//
// Credentials that were named never end up ignored: a command line whose
// credentials would go unused or empty, and a credential file that is not one
// "user:password" line, are refused with ECredentialsError, so that the HTTP
// mode does not start at all rather than serve without authentication.
//
// Free functions without state. They read the arguments, the environment and
// the file only; call them before other threads change the environment.
#ifndef VOLO_APP_HTTP_CREDENTIALS_H_
#define VOLO_APP_HTTP_CREDENTIALS_H_

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct TCredentials {
  std::string User;
  std::string Password;

  bool operator==(const TCredentials&) const = default;
};

// Credentials that were given but cannot be used; the message says why in one
// line.
class ECredentialsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The credential's name: the file of that name in $CREDENTIALS_DIRECTORY.
inline constexpr char kCredentialName[] = "voloctl.auth";
// The environment variable that names the file the credential was loaded
// from (the unit sets /etc/voloctl/credentials): errors about the credential
// file name that file instead of kCredentialName.
inline constexpr char kCredentialSourceVariable[] = "VOLO_CREDENTIALS_SOURCE";
// The credential's text that stands for no credentials, which the unit hands
// over when the administrator's file does not exist.
inline constexpr char kNoCredentials[] = "none";

// The credentials of the last -a VALUE or --auth=VALUE among Arguments (the
// command line without the program name, accepted by the option check), split
// at the value's first ":"; none when neither is given. Throws
// ECredentialsError for an argument that holds the letter "a" among other
// letters (such as "-qa", which counts as none of them), and when the value
// that counts is an empty --auth=.
std::optional<TCredentials> CommandLineCredentials(const std::vector<std::string>& Arguments);

// The credentials in Text, the content of a credential file: one line
// "user:password", with or without a line feed at its end, split at its first
// ":"; the user name may not be empty, the password may, and both may hold
// any printable characters, blanks and quotes included. kNoCredentials gives
// none. Throws ECredentialsError naming the fault for anything else.
std::optional<TCredentials> ParseCredentialFile(const std::string& Text);

// The longest credential file that is read.
inline constexpr std::size_t kMaxCredentialFileSize = 4096;

// The credentials of the file kCredentialName in Directory; none when
// Directory is empty or has no such file. Never waits: the file is opened
// without blocking and read only when it is a regular file, and no more than
// one byte beyond kMaxCredentialFileSize of it. Throws ECredentialsError when
// the file cannot be read, is not a regular file, is larger than
// kMaxCredentialFileSize bytes, or is malformed.
std::optional<TCredentials> ReadCredentialFile(const std::string& Directory);

// The credentials of the HTTP mode: those of the command line when it names
// any, else those of the file in $CREDENTIALS_DIRECTORY; none for neither.
// Throws ECredentialsError as the functions above do.
std::optional<TCredentials> HttpCredentials(const std::vector<std::string>& Arguments);

#endif  // VOLO_APP_HTTP_CREDENTIALS_H_
