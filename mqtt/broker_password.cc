/*
 * Finds the broker's password in a named file or, when none is named, in the systemd credential.
 * ReadPasswordFile does the reading for both and turns the reader's faults into exceptions.
 * BrokerPassword keeps "none is set" apart from "cannot be used": the first gives an empty
 * optional, the second throws.
 */
#include "mqtt/broker_password.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/small_file.h"

namespace {

std::string Fault(const std::string& Path, const std::string& What) {
  return "broker password file " + Path + ": " + What;
}

}  // namespace

std::string ReadPasswordFile(const std::string& Path) {
  const TSmallFile File = ReadSmallFile(Path, kMaxPasswordFileSize);
  switch (File.Fault) {
    case TSmallFile::kNone:
      break;
    case TSmallFile::kCannotOpen:
      throw EBrokerPasswordError(Fault(Path, std::string("cannot be opened: ") + std::strerror(File.Error)));
    case TSmallFile::kCannotRead:
      throw EBrokerPasswordError(Fault(Path, std::string("cannot be read: ") + std::strerror(File.Error)));
    case TSmallFile::kNotRegular:
      throw EBrokerPasswordError(Fault(Path, "not a regular file"));
    case TSmallFile::kTooLarge:
      throw EBrokerPasswordError(Fault(Path, "larger than " + std::to_string(kMaxPasswordFileSize) + " bytes"));
  }
  std::string Text = File.Text;
  // Just one line feed goes: "abc\n" gives "abc", while "abc\n\n" still holds one and is refused
  // below.
  if (Text.ends_with('\n')) Text.pop_back();
  if (Text.find('\n') != std::string::npos) {
    throw EBrokerPasswordError(Fault(Path, "holds more than one line: write the password alone on one"));
  }
  // The bridge hands the password on as a C string, which a NUL would cut short.
  if (Text.find('\0') != std::string::npos) throw EBrokerPasswordError(Fault(Path, "holds a NUL byte"));
  return Text;
}

std::optional<std::string> BrokerPassword(const std::string& PasswordFile) {
  std::string Password;
  if (!PasswordFile.empty()) {
    Password = ReadPasswordFile(PasswordFile);
  } else {
    const char* Directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (Directory == nullptr || *Directory == '\0') return std::nullopt;
    const std::string Path = std::string(Directory) + "/" + kBrokerCredentialName;
    // Only a missing file means none; after another failure ReadPasswordFile gets to report it.
    if (::access(Path.c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
    Password = ReadPasswordFile(Path);
    // Tested for the credential alone: a named file may hold "none" as a real password.
    if (Password == kNoBrokerPassword) return std::nullopt;
  }
  if (Password.empty()) return std::nullopt;
  return Password;
}
