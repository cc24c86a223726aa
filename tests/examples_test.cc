// The integration examples of the documentation: README links and quotes
// them whole, they use only what VoloCtl serves, and some of them run against
// VoloCtl in the simulated LAN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// property_tree still includes the old boost/bind.hpp, which complains
// unless told to keep its global placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"
#include "tests/support/tree_paths.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = SourceDir();
const std::string kMac = "7A-76-19-0B-94-28";

// The files of docs/examples, by name.
std::map<std::string, std::string> Examples() {
  std::map<std::string, std::string> Files;
  for (const auto& Entry : fs::directory_iterator(kSource + "/docs/examples")) {
    Files[Entry.path().filename().string()] = ReadFile(Entry.path().string());
  }
  return Files;
}

// README links every example and the service's environment file; one that it
// quotes, it quotes whole, so that no copy goes stale. A quote is recognised by
// the file's first line of 30 characters or more.
TEST(ExamplesTest, ReadmeLinksEachExampleAndQuotesOnlyWholeOnes) {
  const std::string Readme = ReadFile(kSource + "/README.md");
  EXPECT_TRUE(Readme.starts_with("# VoloControl\n\n```sh\nscripts/demo "));
  std::map<std::string, std::string> Files{{"packaging/voloctl.default", ReadFile(kSource + "/packaging/voloctl.default")}};
  for (const auto& [Name, Text] : Examples()) Files["docs/examples/" + Name] = Text;
  for (const auto& [Path, Text] : Files) {
    EXPECT_NE(Readme.find("](" + Path + ")"), std::string::npos) << "README does not link " << Path;
    std::istringstream Lines(Text);
    std::string Line;
    while (std::getline(Lines, Line) && Line.size() < 30) {
    }
    ASSERT_GE(Line.size(), 30u) << Path;
    if (Readme.find(Line) != std::string::npos) {
      EXPECT_NE(Readme.find("\n" + Text + "```\n"), std::string::npos) << "README quotes part of " << Path;
    }
  }
}

// What each example must use; every example file needs an entry.
const std::map<std::string, std::vector<std::string>> kExampleUses{
    {"curl.sh", {"/sockets", "/state/", "/on/", "/off/"}},
    {"hub-command-line.yaml", {"-o " + kMac, "-f " + kMac}},
    {"hub-rest.yaml", {"/on/" + kMac, "/off/" + kMac}},
    {"hub-state.yaml", {"/state/" + kMac, "/on/" + kMac, "/off/" + kMac, "value_json.state", "value_json.result"}},
    {"sensor.yaml", {"/state/" + kMac, "value_json.state", "value_json.result"}},
    {"flow.json", {"/state/" + kMac, "/on/" + kMac, "/off/" + kMac, "payload.state", "payload.result"}},
    {"voloctl-lan.conf", {"[Service]", "IPAddressAllow="}},
    {"voloctl-mqtt.default", {"VOLO_MQTT=mqtt://voloctl@", "VOLO_REFRESH=30", "/etc/voloctl/mqtt-password"}},
    {"mosquitto-voloctl.conf", {"listener 1883", "allow_anonymous false", "password_file /etc/mosquitto/passwd"}},
    {"voloctl-low-port.conf",
     {"[Service]", "PrivateUsers=no", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
      "AmbientCapabilities=CAP_NET_BIND_SERVICE"}}};

TEST(ExamplesTest, UseOnlyPathsAndFieldsThatVoloCtlServes) {
  const std::regex Url("https?://[^/\\s\"']+(/[^\\s\"']*)");
  const std::regex Served("/scan|/sockets|/(on|off|state)/[0-9A-F]{2}([-:][0-9A-F]{2}){5}");
  const std::regex Field("(value_json|payload)\\.([A-Za-z_]+)");
  const std::set<std::string> Fields{"result", "ip", "mac", "state"};
  for (const auto& [Name, Text] : Examples()) {
    ASSERT_TRUE(kExampleUses.contains(Name)) << "add " << Name << " to kExampleUses";
    for (const std::string& Use : kExampleUses.at(Name)) EXPECT_THAT(Text, testing::HasSubstr(Use)) << Name;
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Url); It != std::sregex_iterator(); ++It) {
      EXPECT_TRUE(std::regex_match(It->str(1), Served)) << Name << ": " << It->str();
    }
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Field); It != std::sregex_iterator(); ++It) {
      EXPECT_TRUE(Fields.contains(It->str(2))) << Name << ": " << It->str();
    }
  }
}

// A scan answers with whichever socket answers first: with several sockets,
// no example may take one socket's state from it.
TEST(ExamplesTest, NoneReadsASocketsStateFromAScan) {
  const std::regex ScanMode("VoloCtl[^\n]* (-s|--scan)\\b");
  for (const auto& [Name, Text] : Examples()) {
    EXPECT_THAT(Text, testing::Not(testing::HasSubstr("/scan"))) << Name;
    EXPECT_FALSE(std::regex_search(Text, ScanMode)) << Name;
  }
}

TEST(ExamplesTest, FlowIsWiredToRequestsOfTheServedRoutes) {
  boost::property_tree::ptree Flow;
  std::istringstream Text(ReadFile(kSource + "/docs/examples/flow.json"));
  ASSERT_NO_THROW(boost::property_tree::read_json(Text, Flow));
  std::set<std::string> Ids;
  for (const auto& [Key, Node] : Flow) Ids.insert(Node.get<std::string>("id"));
  std::set<std::string> Urls;
  for (const auto& [Key, Node] : Flow) {
    const boost::property_tree::ptree NoWires;
    for (const auto& [OutputKey, Output] : Node.get_child("wires", NoWires)) {
      for (const auto& [TargetKey, Target] : Output) EXPECT_TRUE(Ids.contains(Target.data())) << Target.data();
    }
    if (Node.get<std::string>("type") != "http request") continue;
    Urls.insert(Node.get<std::string>("url"));
    EXPECT_EQ(Node.get<std::string>("method"), "GET");
    EXPECT_EQ(Node.get<std::string>("ret"), "obj") << "the answer is read as JSON";
    EXPECT_EQ(Node.get<std::string>("authType"), "basic");
  }
  EXPECT_EQ(Urls, (std::set<std::string>{"http://192.0.2.1:8080/state/" + kMac, "http://192.0.2.1:8080/on/" + kMac,
                                          "http://192.0.2.1:8080/off/" + kMac}));
}

// A python3 that has the yaml module, or empty.
std::string PythonWithYaml() {
  for (const std::string& Candidate : {std::string("/usr/bin/python3"), FindProgram("python3")}) {
    if (!Candidate.empty() && access(Candidate.c_str(), X_OK) == 0 &&
        RunProgram({Candidate, "-c", "import yaml"}).ExitStatus == 0) {
      return Candidate;
    }
  }
  return "";
}

TEST(ExamplesTest, YamlParsesAndTheSwitchesCallCommandsThatExist) {
  const std::string Python = PythonWithYaml();
  if (Python.empty()) GTEST_SKIP() << "no python3 with yaml";
  // "!secret" is the hubs' tag for a value from their secrets file.
  const std::string Check = R"(
import sys, yaml
class Loader(yaml.SafeLoader):
    pass
Loader.add_constructor('!secret', lambda loader, node: loader.construct_scalar(node))
for path in sys.argv[1:]:
    with open(path) as f:
        doc = yaml.load(f, Loader=Loader)
    commands = doc.get('rest_command', {})
    for switch in doc.get('switch', []):
        for entry in switch['switches'].values():
            for action in ('turn_on', 'turn_off'):
                service = entry[action]['service']
                assert service.split('.', 1)[1] in commands, path + ': ' + service
    print(path.rsplit('/', 1)[1], ' '.join(sorted(doc)))
)";
  std::vector<std::string> Argv{Python, "-c", Check};
  for (const auto& [Name, Text] : Examples()) {
    if (Name.ends_with(".yaml")) Argv.push_back(kSource + "/docs/examples/" + Name);
  }
  const TRunResult Result = RunProgram(Argv);
  ASSERT_EQ(Result.ExitStatus, 0) << Describe(Result);
  EXPECT_EQ(Result.Stdout,
            "hub-command-line.yaml command_line\nhub-rest.yaml rest_command switch\n"
            "hub-state.yaml rest_command sensor switch\nsensor.yaml sensor\n");
}

// The value of "Key: value" in an example, for the one line that has it.
std::string YamlValue(const std::string& Text, const std::string& Key) {
  std::smatch Match;
  const std::regex Line("\n *" + Key + ": ([^\n]*)");
  return std::regex_search(Text, Match, Line) ? Match.str(1) : "";
}

// The example's command line, with VoloCtl being the one built here.
std::vector<std::string> ExampleCommand(const std::string& CommandLine) {
  std::vector<std::string> Argv;
  std::istringstream Words(CommandLine);
  for (std::string Word; Words >> Word;) Argv.push_back(Argv.empty() && Word == "VoloCtl" ? VoloCtlPath() : Word);
  return Argv;
}

// The examples run against three sockets, each with a MAC address of its
// own, where the socket that an example asks for answers last: Slow delays
// each of its replies.
const std::vector<std::string> kSlow{"--delay-ms", "300"};
const std::string kStrangerMac = "7A-76-19-0B-94-2A";

// The control requests (switch commands) that Socket received, by the state
// byte they ask for: "00" off, "01" on.
std::vector<std::string> Controls(const TSimSocket& Socket) {
  std::vector<std::string> States;
  for (const TLoggedDatagram& Datagram : Socket.Received()) {
    if (Datagram.Hex.substr(8, 4) == "6463") States.push_back(Datagram.Hex.substr(Datagram.Hex.size() - 2));
  }
  return States;
}

// The command-line switches of hub-command-line.yaml, each switched on and
// off while two other sockets answer first: the exit status tells the hub
// whether its switch is done, and only its own socket is switched.
TEST(ExamplesLanTest, CommandLineSwitchesSwitchTheirSocketAndTellByTheExitStatus) {
  const std::string Yaml = ReadFile(kSource + "/docs/examples/hub-command-line.yaml");
  const std::regex OnCommand("\n *command_on: (VoloCtl [^\n]* -o ([^ \n]+))\n *command_off: (VoloCtl [^\n]*)\n");
  std::vector<std::smatch> Switches;
  for (auto It = std::sregex_iterator(Yaml.begin(), Yaml.end(), OnCommand); It != std::sregex_iterator(); ++It) {
    Switches.push_back(*It);
  }
  ASSERT_EQ(Switches.size(), 2u) << "one switch for each of two sockets";
  EXPECT_EQ(YamlValue(Yaml, "command_state"), "") << "a scan cannot tell one socket's state";

  for (const std::smatch& Switch : Switches) {
    const std::string Mac = Switch.str(2);
    SCOPED_TRACE(Mac);
    TSimLan Lan(3);
    auto Stranger = Lan.StartSocket(1, {"--mac", kStrangerMac, "--state", "1"});
    auto Other = Lan.StartSocket(2, {"--mac", Mac == kMac ? "7A-76-19-0B-94-29" : kMac, "--state", "1"});
    std::vector<std::string> Options{"--mac", Mac, "--state", "0"};
    Options.insert(Options.end(), kSlow.begin(), kSlow.end());
    auto Wanted = Lan.StartSocket(3, Options);
    for (const std::string& Command : {Switch.str(1), Switch.str(3)}) {
      const TRunResult Result = Lan.RunInController(ExampleCommand(Command), 20000);
      EXPECT_EQ(Result.ExitStatus, 0) << Command << ": " << Describe(Result);
      EXPECT_EQ(Result.Stdout, "") << Command << ": quiet, and confirmed";
    }
    EXPECT_THAT(Controls(*Wanted), testing::Contains("01"));
    EXPECT_EQ(Controls(*Wanted).back(), "00");
    EXPECT_THAT(Controls(*Stranger), testing::IsEmpty());
    EXPECT_THAT(Controls(*Other), testing::IsEmpty());

    // Its socket gone: the hub learns that the switch failed.
    Wanted->Kill();
    const TRunResult Failed = Lan.RunInController(ExampleCommand(Switch.str(1)), 20000);
    EXPECT_EQ(Failed.ExitStatus, 1) << Describe(Failed);
    EXPECT_EQ(Failed.Stdout, "not found!\n");
    EXPECT_THAT(Controls(*Other), testing::IsEmpty());
  }
}

// The MAC address of each /state/MAC URL in Text, in order, each once.
std::vector<std::string> PolledMacs(const std::string& Text) {
  std::vector<std::string> Macs;
  const std::regex Resource("http://[^\"/\\s]+/state/([0-9A-F]{2}(-[0-9A-F]{2}){5})");
  for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Resource); It != std::sregex_iterator(); ++It) {
    if (std::find(Macs.begin(), Macs.end(), It->str(1)) == Macs.end()) Macs.push_back(It->str(1));
  }
  return Macs;
}

// A hub that uses the HTTP mode's URLs of Text (192.0.2.1 is the controller)
// with User, against three sockets where those it polls answer after a
// stranger: for each socket polled, its state follows the switch commands of
// the same MAC address, and the stranger is never switched.
void CheckRestHub(const std::string& Text, const std::string& User, std::size_t Polled) {
  const std::vector<std::string> Macs = PolledMacs(Text);
  ASSERT_EQ(Macs.size(), Polled);
  TSimLan Lan(3);
  auto Stranger = Lan.StartSocket(1, {"--mac", kStrangerMac, "--state", "1"});
  std::vector<std::unique_ptr<TSimSocket>> Sockets;
  for (std::size_t I = 0; I < Macs.size(); ++I) {
    std::vector<std::string> Options{"--mac", Macs[I], "--state", I == 0 ? "0" : "1"};
    Options.insert(Options.end(), kSlow.begin(), kSlow.end());
    Sockets.push_back(Lan.StartSocket(static_cast<int>(I) + 2, Options));
  }
  if (Macs.size() < 2) Sockets.push_back(Lan.StartSocket(3, {"--mac", "7A-76-19-0B-94-2B", "--state", "1"}));
  auto Service = Lan.SpawnInController({VoloCtlPath(), "-l", "8080", "-t", "5", "-a", User + ":hub-secret"});
  ASSERT_TRUE(Service->WaitForStdout("http://localhost:8080/\n", 10000)) << Service->Stdout();
  auto Get = [&](const std::string& Url) {
    const TRunResult Result = Lan.RunInController({"/usr/bin/curl", "-fsS", "-u", User + ":hub-secret", Url}, 30000);
    EXPECT_EQ(Result.ExitStatus, 0) << Url << ": " << Describe(Result);
    return Result.Stdout;
  };
  for (const std::string& Mac : Macs) {
    const std::string Base = "http://192.0.2.1:8080/";
    for (const std::string Command : {"on", "off"}) {
      const std::string Url = Base + Command + "/" + Mac;
      EXPECT_NE(Text.find("\"" + Url + "\""), std::string::npos) << "no command for " << Url;
      EXPECT_EQ(Get(Url), "{\"result\": true}");
      EXPECT_THAT(Get(Base + "state/" + Mac),
                  testing::HasSubstr("\"mac\": \"" + Mac + "\", \"state\": \"" + Command + "\"}"));
    }
  }
  EXPECT_THAT(Controls(*Stranger), testing::IsEmpty());
  Service->Signal(SIGTERM);
  const TRunResult End = Service->Wait(10000);
  EXPECT_FALSE(End.TimedOut);
  EXPECT_EQ(End.ExitStatus, 0);
}

TEST(ExamplesLanTest, HubPollsEachSocketsStateAndSwitchesIt) {
  const std::string Yaml = ReadFile(kSource + "/docs/examples/hub-state.yaml");
  CheckRestHub(Yaml, YamlValue(Yaml, "username"), 2);
}

// The sensor of sensor.yaml beside the switch of hub-rest.yaml, as the
// latter's comment tells.
TEST(ExamplesLanTest, RestSwitchWithItsSensorFollowsItsSocket) {
  const std::string Sensor = ReadFile(kSource + "/docs/examples/sensor.yaml");
  const std::string Rest = ReadFile(kSource + "/docs/examples/hub-rest.yaml");
  EXPECT_THAT(Rest, testing::HasSubstr("sensor.desk_lamp_state"));
  EXPECT_THAT(Sensor, testing::HasSubstr("name: Desk lamp state"));
  EXPECT_EQ(YamlValue(Sensor, "username"), YamlValue(Rest, "username"));
  CheckRestHub(Sensor + Rest, YamlValue(Rest, "username"), 1);
}

TEST(ExamplesLanTest, FlowReadsAndSwitchesItsSocket) {
  CheckRestHub(ReadFile(kSource + "/docs/examples/flow.json"), "guest", 1);
}

TEST(ExamplesLanTest, CurlExampleReadsAndSwitchesItsSocketThroughTheHttpMode) {
  TSimLan Lan(3);
  auto Stranger = Lan.StartSocket(1, {"--mac", kStrangerMac, "--state", "1"});
  auto Other = Lan.StartSocket(2, {"--mac", "7A-76-19-0B-94-29", "--state", "1"});
  std::vector<std::string> Options{"--mac", kMac, "--state", "0"};
  Options.insert(Options.end(), kSlow.begin(), kSlow.end());
  auto Socket = Lan.StartSocket(3, Options);
  auto Service = Lan.SpawnInController({VoloCtlPath(), "-l", "8080", "-t", "5", "-a", "guest:he:llo"});
  ASSERT_TRUE(Service->WaitForStdout("http://localhost:8080/\n", 10000)) << Service->Stdout();

  const std::string Curl = kSource + "/docs/examples/curl.sh";
  const TRunResult Result =
      Lan.RunInController({"/bin/sh", Curl, "http://127.0.0.1:8080", kMac, "guest:he:llo"}, 30000);
  EXPECT_EQ(Result.ExitStatus, 0) << Describe(Result);
  const std::vector<std::string> Answers = Lines(Result.Stdout);
  ASSERT_EQ(Answers.size(), 4u) << Result.Stdout;
  for (const std::string& Mac : {kStrangerMac, std::string("7A-76-19-0B-94-29"), kMac}) {
    EXPECT_THAT(Answers[0], testing::HasSubstr("\"mac\": \"" + Mac + "\"")) << "the list of sockets";
  }
  EXPECT_EQ(Answers[1], "{\"result\": true, \"ip\": \"192.0.2.13\", \"mac\": \"" + kMac + "\", \"state\": \"off\"}");
  EXPECT_EQ(Answers[2], "{\"result\": true}");
  EXPECT_EQ(Answers[3], "{\"result\": true}");
  EXPECT_THAT(Controls(*Socket), testing::Contains("01"));
  EXPECT_EQ(Controls(*Socket).back(), "00");
  EXPECT_THAT(Controls(*Stranger), testing::IsEmpty());
  EXPECT_THAT(Controls(*Other), testing::IsEmpty());

  // Wrong credentials: curl fails on the 401, and so does the script.
  const TRunResult Refused = Lan.RunInController({"/bin/sh", Curl, "http://127.0.0.1:8080", kMac, "guest:he"}, 30000);
  EXPECT_NE(Refused.ExitStatus, 0);
  EXPECT_EQ(Refused.Stdout, "");
  EXPECT_THAT(Refused.Stderr, testing::HasSubstr("401"));

  // The service's way to stop it: SIGTERM ends it cleanly, with status 0.
  Service->Signal(SIGTERM);
  const TRunResult End = Service->Wait(10000);
  EXPECT_FALSE(End.TimedOut);
  EXPECT_EQ(End.ExitStatus, 0);
}

}  // namespace
