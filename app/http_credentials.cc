/*
 * Settles which user name and password the HTTP mode asks for, looking at the command line first
 * and at a file second. HttpCredentials calls CommandLineCredentials, and only when that gives
 * none does it pass the directory to ReadCredentialFile, which hands the file's text to
 * ParseCredentialFile. An empty optional means that no credentials were asked for, an exception
 * that some were given but cannot be used, so a caller must keep the two apart.
 */
#include "app/http_credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/small_file.h"

namespace {

const std::string kAuthLong = "--auth=";

// "-" and several letters: the option check lets such an argument pass, and
// then it counts as none of its letters.
bool IsLetterGroup(const std::string& Argument) {
  // The size test leaves out "-a" itself, the test of the second character long options such as
  // "--auth=".
  return Argument.size() > 2 && Argument[0] == '-' && Argument[1] != '-';
}

// User and password of Value, split at its first ":"; a value without one is
// a user name with an empty password.
TCredentials Split(const std::string& Value) {
  // Only the first colon splits: "a:b:c" gives user "a" and password "b:c", so a password may hold
  // colons and a user name may not.
  const std::size_t Colon = Value.find(':');
  if (Colon == std::string::npos) return {Value, std::string()};
  return {Value.substr(0, Colon), Value.substr(Colon + 1)};
}

// Names the file as its administrator knows it, when the environment says.
std::string FileFault(const std::string& Fault) {
  const char* Source = std::getenv(kCredentialSourceVariable);
  const bool Named = Source != nullptr && *Source != '\0';
  return std::string("credentials file ") + (Named ? Source : kCredentialName) + ": " + Fault;
}

// What a file that is neither a regular file nor a directory is, with its article.
std::string KindOfFile(mode_t Mode) {
  if (S_ISFIFO(Mode)) return "a FIFO";
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISSOCK(Mode)) return "a socket";
  return "a special file";
}

}  // namespace

std::optional<TCredentials> CommandLineCredentials(const std::vector<std::string>& Arguments) {
  std::optional<std::string> Value;  // of the last -a or --auth= so far
  for (std::size_t I = 0; I < Arguments.size(); ++I) {
    const std::string& Argument = Arguments[I];
    if (Argument == "-a") {
      // The option check has made sure that a value follows.
      Value = I + 1 < Arguments.size() ? Arguments[++I] : std::string();
    } else if (Argument.starts_with(kAuthLong)) {
      Value = Argument.substr(kAuthLong.size());
    } else if (IsLetterGroup(Argument) && Argument.find('a') != std::string::npos) {
      throw ECredentialsError("\"" + Argument + "\" holds -a among other letters, where it counts for nothing: "
                              "give -a user:password as an argument of its own");
    }
  }
  if (!Value) return std::nullopt;
  // Only the last value is tested: "--auth= --auth=u:p" passes, "--auth=u:p --auth=" is refused.
  if (Value->empty()) {
    throw ECredentialsError("--auth= is empty: give --auth=user:password, or leave the option out to serve "
                            "without authentication");
  }
  return Split(*Value);
}

std::optional<TCredentials> ParseCredentialFile(const std::string& Text) {
  std::string Line = Text;
  // One line feed goes, no more: "u:p\n\n" keeps its second and is refused below as more than one
  // line.
  if (Line.ends_with('\n')) Line.pop_back();
  // Must come before the search for a colon, which would refuse this text.
  if (Line == kNoCredentials) return std::nullopt;
  if (Line.empty()) throw ECredentialsError(FileFault("it is empty: write user:password"));
  for (std::size_t I = 0; I < Line.size(); ++I) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character.
    const unsigned char C = static_cast<unsigned char>(Line[I]);
    if (C == '\n') throw ECredentialsError(FileFault("it has more than one line: write user:password on one"));
    if (C < 0x20 || C == 0x7f) {
      // Counted in bytes from 1: the tab in "u:\tp" is character 3.
      throw ECredentialsError(FileFault("character " + std::to_string(I + 1) +
                                        " is a control character (a tab, a carriage return?): "
                                        "only printable characters and blanks may be used"));
    }
  }
  const std::size_t Colon = Line.find(':');
  if (Colon == std::string::npos) {
    throw ECredentialsError(FileFault("no \":\" between user name and password: write user:password"));
  }
  if (Colon == 0) throw ECredentialsError(FileFault("no user name before the \":\": write user:password"));
  return Split(Line);
}

std::optional<TCredentials> ReadCredentialFile(const std::string& Directory) {
  // Without this, the path would become a file in the root directory.
  if (Directory.empty()) return std::nullopt;
  const std::string Path = Directory + "/" + kCredentialName;
  const TSmallFile File = ReadSmallFile(Path, kMaxCredentialFileSize);
  switch (File.Fault) {
    case TSmallFile::kNone:
      break;
    case TSmallFile::kCannotOpen:
      // Only a missing file means no credentials; another error, such as EACCES, falls through and
      // is thrown.
      if (File.Error == ENOENT) return std::nullopt;
      [[fallthrough]];
    case TSmallFile::kCannotRead:
      throw ECredentialsError(FileFault(std::string("cannot be read: ") + std::strerror(File.Error)));
    case TSmallFile::kNotRegular:
      if (S_ISDIR(File.Mode)) throw ECredentialsError(FileFault(std::string("cannot be read: ") + std::strerror(EISDIR)));
      throw ECredentialsError(FileFault("cannot be read: it is " + KindOfFile(File.Mode) + ", not a regular file"));
    case TSmallFile::kTooLarge:
      throw ECredentialsError(FileFault("it is larger than " + std::to_string(kMaxCredentialFileSize) +
                                        " bytes: write user:password on one line"));
  }
  const std::string& Text = File.Text;
  return ParseCredentialFile(Text);
}

std::optional<TCredentials> HttpCredentials(const std::vector<std::string>& Arguments) {
  // An exception from the command line passes through here, so the file never stands in for a
  // refused argument.
  if (std::optional<TCredentials> Given = CommandLineCredentials(Arguments)) return Given;
  const char* Directory = std::getenv("CREDENTIALS_DIRECTORY");
  // A std::string cannot be made from a null pointer; an unset variable becomes the empty
  // directory, which gives none.
  return ReadCredentialFile(Directory == nullptr ? std::string() : std::string(Directory));
}
