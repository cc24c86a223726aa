#include "app/usage.h"

#include <cstdint>

#include "app/volo_ctl.h"
#include "common/build_config.h"
#include "common/program_name.h"
#include "common/version.h"
#include "platform/console.h"

namespace {

// The -t default that the usage text shows is the one the program uses.
constexpr int32_t kShownResponseTimeout = TVoloCtl::kDefaultTimeout;

void Line(const std::string& Text) { WriteOut(Text + "\n"); }

}  // namespace

void WriteUsage(const std::string& ExecutablePath) {
  const std::string Name = ProgramName(ExecutablePath);

  Line("");
  WriteOut(ProgramBaseName(ExecutablePath));
  WriteOut(" v");
  Line(GetFileVersion());
  Line("\t\t\t\t\t\t\t" VOLO_HOME_PAGE);
  Line("");
  Line("Supported models:");
  Line("\tS20");
  Line("");
  Line("");
  Line("Usage:");
  WriteOut("\t");
  WriteOut(Name);
  Line(" [Options]");
  Line("");
  Line("Options:");
  Line("\t-s\t\t\tScans the WiFi socket");
  Line("\t-o MacAddress\t\tTurns the WiFi socket On");
  Line("\t-f MacAddress\t\tTurns the WiFi socket Off");
  Line("\t-p Port\t\t\tSpecifies the port to connect to on the WiFi");
  Line("\t\t\t\t  socket (default: 10000)");
  Line("\t-t Sec\t\t\tSpecifies the number of seconds to wait");
  WriteOut("\t\t\t\t  for response (default: ");
  WriteOut(std::to_string(kShownResponseTimeout));
  Line(")");
  Line("\t-l Port\t\t\tListens for an incoming connection");
  Line("\t\t\t\t  \"-l 8080\" will open port 8080 for HTTP");
  Line("\t-a username:password\tUse HTTP basic authentication");
  Line("\t-q\t\t\tQuiet mode. Suppress all warning and messages");
  Line("\t-h\t\t\tPrints this help summary page");
  Line("");
  Line("Example:");
  for (const char* Arguments : {" -s", " -o 7A-76-19-0B-94-28", " -f 7A:76:19:0B:94:28 -t 30", " -l 8080",
                                " -l 8080 -t 30 -a guest:hello"}) {
    WriteOut("\t");
    WriteOut(Name);
    Line(Arguments);
  }
}
