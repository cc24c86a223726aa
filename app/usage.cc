#include "app/usage.h"

#include <cstdint>
#include <string>

#include "app/volo_ctl.h"
#include "common/build_config.h"
#include "common/program_name.h"
#include "common/version.h"
#include "platform/console.h"

namespace {

// The -t default that the usage text shows is the one the program uses.
constexpr int32_t kShownResponseTimeout = TVoloCtl::kDefaultTimeout;

// The text after the title's "<base name> v": the version and the rest, Name
// being the program's name as called.
std::string UsageAfterVersion(const std::string& Version, const std::string& Name) {
  std::string Text = Version + "\n";
  Text +=
      "\t\t\t\t\t\t\t" VOLO_HOME_PAGE "\n"
      "\n"
      "Supported models:\n"
      "\tS20\n"
      "\n"
      "\n"
      "Usage:\n";
  Text += "\t" + Name + " [Options]\n";
  Text +=
      "\n"
      "Options:\n"
      "\t-s\t\t\tScans the WiFi socket\n"
      "\t-o MacAddress\t\tTurns the WiFi socket On\n"
      "\t-f MacAddress\t\tTurns the WiFi socket Off\n"
      "\t-p Port\t\t\tSpecifies the port to connect to on the WiFi\n"
      "\t\t\t\t  socket (default: 10000)\n"
      "\t-t Sec\t\t\tSpecifies the number of seconds to wait\n";
  Text += "\t\t\t\t  for response (default: " + std::to_string(kShownResponseTimeout) + ")\n";
  Text +=
      "\t-l Port\t\t\tListens for an incoming connection\n"
      "\t\t\t\t  \"-l 8080\" will open port 8080 for HTTP\n"
      "\t-a username:password\tUse HTTP basic authentication\n"
      "\t-q\t\t\tQuiet mode. Suppress all warning and messages\n"
      "\t-h\t\t\tPrints this help summary page\n"
      "\n"
      "Example:\n";
  for (const char* Arguments : {" -s", " -o 7A-76-19-0B-94-28", " -f 7A:76:19:0B:94:28 -t 30", " -l 8080",
                                " -l 8080 -t 30 -a guest:hello"}) {
    Text += "\t" + Name + Arguments + "\n";
  }
  return Text;
}

}  // namespace

void WriteUsage(const std::string& ExecutablePath) {
  const std::string Title = "\n" + ProgramBaseName(ExecutablePath) + " v";
  std::string Version;
  try {
    Version = GetFileVersion();
  } catch (...) {
    WriteOut(Title);  // what comes before the version is written, as always
    throw;
  }
  WriteOut(Title + UsageAfterVersion(Version, ProgramName(ExecutablePath)));
}
