// The manual page: it renders without warnings and documents every option,
// console line, HTTP answer and MQTT topic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/install_layout.h"
#include "tests/support/tree_paths.h"

namespace {

const std::string kSource = SourceDir();

// The rendered manual page, as plain text.
std::string RenderedManual() {
  // The letters after -P go to groff's terminal driver and turn off escape sequences and
  // overstriking, which would otherwise break up the words that the tests search for. Only the
  // standard output is used here; warnings and the exit status are checked by
  // RendersWithoutWarnings.
  return RunProgram({FindProgram("groff"), "-man", "-Tascii", "-P-cbou", kSource + "/packaging/VoloCtl.1"}).Stdout;
}

// The lines of a rendered section: from its heading to the next one.
std::string Section(const std::string& Manual, const std::string& Heading) {
  std::string Text;
  bool Inside = false;
  for (const std::string& Line : Lines(Manual)) {
    // A heading starts in the first column and the text below it is indented, so only a line that
    // is neither empty nor indented can open or close a section. With "OPTIONS" asked for, the
    // line "OPTIONS" opens it and "OUTPUT" closes it. The whole line has to match, and a heading
    // that is not found gives an empty text.
    if (!Line.empty() && Line[0] != ' ') Inside = Line == Heading;
    if (Inside) Text += Line + "\n";
  }
  return Text;
}

class ManualTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with an empty program path.
    if (FindProgram("groff").empty()) FAIL() << "groff is missing: run scripts/setup";
  }
};

TEST_F(ManualTest, RendersWithoutWarnings) {
  // -ww turns on all warnings and -z drops the formatted page, which leaves just the diagnostics
  // on the standard error.
  const TRunResult Result = RunProgram({FindProgram("groff"), "-man", "-ww", "-z", kSource + "/packaging/VoloCtl.1"});
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Stderr, "");
  const std::string Manual = RenderedManual();
  for (const char* Heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "EXIT STATUS", "HTTP API",
                                     "SECURITY", "EXAMPLES", "SEE ALSO"}) {
    EXPECT_NE(Section(Manual, Heading), "") << Heading;
  }
}

TEST_F(ManualTest, OptionsNameEveryOptionOfTheUsageTextWithItsLongForm) {
  const std::map<char, std::string> LongNames{{'h', "help"},    {'s', "scan"},   {'o', "on"},
                                              {'f', "off"},     {'t', "timeout"}, {'p', "port"},
                                              {'l', "listen"},  {'a', "auth"},   {'q', "quiet"}};
  const std::string Options = Section(RenderedManual(), "OPTIONS");
  const std::vector<char> Letters = UsageOptionLetters();
  // The letters come from the usage text and the long names from the map above, so an option added
  // to or dropped from the usage text stops the test here until the map follows.
  ASSERT_EQ(Letters.size(), LongNames.size());
  for (char Letter : Letters) {
    // Has to be an assertion that ends the test: at() below throws for a letter that the map
    // lacks.
    ASSERT_TRUE(LongNames.contains(Letter)) << Letter;
    // The newline and the seven blanks tie the match to the start of an entry, so a mention within
    // a sentence does not count. The blank or line end after the name keeps a longer one from
    // matching: "-o, --on" is not found in "-o, --once".
    EXPECT_THAT(Options, testing::ContainsRegex("\n       -" + std::string(1, Letter) + ", --" + LongNames.at(Letter) +
                                               "( |\n)"));
  }
}

TEST_F(ManualTest, DocumentsEveryConsoleLineAndHttpAnswer) {
  const std::string Manual = RenderedManual();
  const std::string Output = Section(Manual, "OUTPUT");
  // Each text has to stand unbroken on one rendered line of this section; one that groff wraps at
  // the margin is not found, even though the words are there.
  for (const char* Line : {"Scanning...", "Scanned WiFi Socket: ip, mac, state", "Discovering...",
                                  "Found WiFi Socket: ip", "Turned On", "Turned Off", "not found!", "no response!",
                                  "Invalid MacAddress!", "Invalid option", "Listening...", "http://localhost:",
                                  "out_of_range: Invalid port 70000: must be 1 to 65535"}) {
    EXPECT_THAT(Output, testing::HasSubstr(Line));
  }
  const std::string Http = Section(Manual, "HTTP API");
  // The words "mac" and "ip" in the paths are searched for as they stand, as the page's
  // placeholders. The longer list of sockets is cut after its first entry, so what follows that
  // entry is left open.
  for (const char* Text :
       {"/scan", "/on/mac", "/off/mac", "/mac", "{\"result\": true}", "{\"result\": false}",
        "{\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"7A-76-19-0B-94-28\", \"state\": \"on\"}",
        "Invalid MacAddress!", "401 Unauthorized", "WWW-Authenticate: Basic realm=\"VoloCtl\"", "500", "/sockets",
        "/state/mac", "{\"result\": true, \"sockets\": [{\"ip\": \"192.0.2.11\", \"mac\": \"7A-76-19-0B-94-28\", \"state\": \"on\"}, ",
        "{\"result\": true, \"sockets\": []}", "application/json"}) {
    EXPECT_THAT(Http, testing::HasSubstr(Text));
  }
  const std::string Status = Section(Manual, "EXIT STATUS");
  // The blanks on both sides pick out the number as the label of an entry, so a 0 or 1 inside a
  // sentence does not satisfy the check.
  for (const char* Text : {"       0      ", "       1      ", "       2      ", "not found!", "Invalid option"}) {
    EXPECT_THAT(Status, testing::HasSubstr(Text));
  }
}

TEST_F(ManualTest, DocumentsTheMqttOptionsTopicsAndLines) {
  const std::string Manual = RenderedManual();
  const std::string Options = Section(Manual, "OPTIONS");
  for (const char* Option : {"--mqtt=url", "--refresh=sec", "--mqtt-discovery=prefix", "--mqtt-password-file=path"}) {
    // Here the option has to fill its line, with the description starting below it. For
    // "--mqtt=url" neither a short form before it nor text after it on that line would match.
    EXPECT_THAT(Options, testing::ContainsRegex(std::string("\n       ") + Option + "\n")) << Option;
  }
  const std::string Mqtt = Section(Manual, "MQTT");
  for (const char* Text : {"voloctl/status", "voloctl/mac/state", "voloctl/mac/set", "prefix/switch/voloctl_hex/config",
                           "[[\"mac\", \"7a:76:19:0b:94:28\"]]", "sw_version", "online", "offline"}) {
    EXPECT_THAT(Mqtt, testing::HasSubstr(Text));
  }
  const std::string Output = Section(Manual, "OUTPUT");
  // "host:port" and "payload" are the page's own placeholders and are matched literally, not as
  // patterns.
  for (const char* Line : {"MQTT broker host:port lost; trying again", "MQTT broker host:port cannot be reached; trying again",
                           "MQTT voloctl/mac/set: \"payload\" is neither on nor off; ignored"}) {
    EXPECT_THAT(Output, testing::HasSubstr(Line));
  }
}

}  // namespace
