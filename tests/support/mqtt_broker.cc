/*
 * Runs a mosquitto broker in the simulated LAN's controller namespace and looks at it through
 * mosquitto's own command line clients. The constructor writes a configuration into a fresh
 * directory and calls Start, which returns once a client gets through. Kill and Restart reuse that
 * configuration. Publish and the Retained functions each run a client with the arguments from
 * ClientArguments, so they use the same login as the readiness check.
 */
#include "tests/support/mqtt_broker.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

const char* const kBroker = "/usr/sbin/mosquitto";
const char* const kSubscriber = "/usr/bin/mosquitto_sub";
const char* const kPublisher = "/usr/bin/mosquitto_pub";
// How long the broker may take to listen on a busy machine.
constexpr int kStartMs = 20000;

std::vector<TBrokerMessage> ParseMessages(const std::string& Output) {
  std::vector<TBrokerMessage> Messages;
  std::istringstream Lines(Output);
  std::string Line;
  while (std::getline(Lines, Line)) {
    // "%r %t %p": the retain flag, the topic, the payload (which may hold blanks).
    const std::size_t First = Line.find(' ');
    // Only the first two blanks separate fields: "1 a/b on off" is a retained message on "a/b"
    // with payload "on off". A payload with a line break would come apart here, as each line is
    // read as a message.
    if (First == std::string::npos) continue;
    const std::size_t Second = Line.find(' ', First + 1);
    TBrokerMessage Message;
    Message.Retained = Line.substr(0, First) == "1";
    Message.Topic = Line.substr(First + 1, Second == std::string::npos ? std::string::npos : Second - First - 1);
    if (Second != std::string::npos) Message.Payload = Line.substr(Second + 1);
    Messages.push_back(Message);
  }
  return Messages;
}

}  // namespace

TMqttBroker::TMqttBroker(TSimLan& Lan, const std::string& User, const std::string& Password)
    : Lan(Lan), User(User), Password(Password) {
  std::string Template = "/tmp/volo-broker-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  if (mkdtemp(Template.data()) == nullptr) throw std::runtime_error("cannot make a directory for the broker");
  Directory = Template;
  std::ofstream Config(Directory + "/mosquitto.conf");
  // Without persistence, retained messages do not survive Kill and Restart. "user root" keeps a
  // broker started as root from changing to another account, which could not enter a directory
  // that mkdtemp opens to its owner alone.
  Config << "listener " << kPort << " " << TSimLan::ControllerIp() << "\n"
         << "persistence false\n"
         << "log_dest stdout\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << "user root\n";
  if (User.empty()) {
    Config << "allow_anonymous true\n";
  } else {
    const TRunResult Made =
        Lan.RunInController({"/usr/bin/mosquitto_passwd", "-b", "-c", Directory + "/passwords", User, Password}, 20000);
    if (Made.ExitStatus != 0) throw std::runtime_error("mosquitto_passwd failed: " + Made.Stderr + Made.Stdout);
    Config << "allow_anonymous false\npassword_file " << Directory << "/passwords\n";
  }
  // Closing flushes the file; the broker must not read half a configuration.
  Config.close();
  try {
    Start();
  } catch (...) {
    // No destructor runs for a constructor that throws.
    Process.reset();
    std::error_code Ignored;
    // The error_code form reports failures without throwing, so the exception that goes on to the
    // caller is the one from Start.
    std::filesystem::remove_all(Directory, Ignored);
    throw;
  }
}

TMqttBroker::~TMqttBroker() {
  Process.reset();
  std::error_code Ignored;
  std::filesystem::remove_all(Directory, Ignored);
}

std::string TMqttBroker::Url() const {
  // The URL names the user but neither the password nor the port.
  return "mqtt://" + (User.empty() ? std::string() : User + "@") + TSimLan::ControllerIp();
}

void TMqttBroker::Start() {
  Process = Lan.SpawnInController({kBroker, "-c", Directory + "/mosquitto.conf"});
  // Its log is buffered: it listens once a client gets through.
  std::vector<std::string> Argv{kPublisher};
  const std::vector<std::string> Client = ClientArguments();
  Argv.insert(Argv.end(), Client.begin(), Client.end());
  Argv.insert(Argv.end(), {"-t", "volo-test/ready", "-n"});
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  // A client that exits with 0 has connected and, where a user is set, logged in. The deadline is
  // looked at only between tries, so a slow last try can overrun it.
  while (Lan.RunInController(Argv, kStartMs).ExitStatus != 0) {
    if (Process->HasEnded() || std::chrono::steady_clock::now() >= Deadline) {
      throw std::runtime_error("mosquitto did not start: " + Process->Stdout() + Process->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TMqttBroker::Kill() {
  // SIGKILL leaves the broker no chance to take leave of its clients, as in a crash. Waiting for
  // its end matters for Restart, which listens on the same port.
  Process->Signal(SIGKILL);
  Process->Wait(kStartMs);
}

// Call Kill first: Start spawns the new broker before it lets go of the old process object.
void TMqttBroker::Restart() { Start(); }

std::vector<std::string> TMqttBroker::ClientArguments() const {
  std::vector<std::string> Arguments{"-h", TSimLan::ControllerIp(), "-p", std::to_string(kPort)};
  if (!User.empty()) Arguments.insert(Arguments.end(), {"-u", User, "-P", Password});
  return Arguments;
}

std::vector<TBrokerMessage> TMqttBroker::Retained(const std::string& Filter, int Count, int TimeoutMs) {
  std::vector<std::string> Argv{kSubscriber};
  const std::vector<std::string> Client = ClientArguments();
  Argv.insert(Argv.end(), Client.begin(), Client.end());
  // The subscriber ends after Count messages or, with "-W 1", after a second, well within the 6
  // seconds it is given below.
  Argv.insert(Argv.end(), {"-t", Filter, "-F", "%r %t %p", "--retained-only", "-C", std::to_string(Count), "-W", "1"});
  // A look ends at the first message published while it looks, which is not
  // retained for it: look again until Count are there or the time is up.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    std::vector<TBrokerMessage> Messages = ParseMessages(Lan.RunInController(Argv, 6000).Stdout);
    // When the time is up, the result is what the last look found, perhaps fewer than Count. One
    // look is made even with no time to wait.
    if (static_cast<int>(Messages.size()) >= Count || std::chrono::steady_clock::now() >= Deadline) return Messages;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TMqttBroker::WaitForRetained(const std::string& Topic, const std::string& Payload, int TimeoutMs) {
  constexpr int kStepMs = 1000;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    // Each look may take a second or more, so the wait can overrun TimeoutMs. An empty Payload
    // cannot be waited for: in MQTT, publishing one as retained clears the topic.
    const std::vector<TBrokerMessage> Messages = Retained(Topic, 1, kStepMs);
    if (!Messages.empty() && Messages.back().Payload == Payload) return true;
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    // Another message there: look again in a moment rather than at once.
    if (!Messages.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TMqttBroker::Publish(const std::string& Topic, const std::string& Payload) {
  std::vector<std::string> Argv{kPublisher};
  const std::vector<std::string> Client = ClientArguments();
  Argv.insert(Argv.end(), Client.begin(), Client.end());
  // With QoS 1 the client waits for the broker's acknowledgement, so the broker has the message
  // when this returns. There is no "-r", so it is not retained.
  Argv.insert(Argv.end(), {"-t", Topic, "-m", Payload, "-q", "1"});
  const TRunResult Result = Lan.RunInController(Argv, 20000);
  if (Result.ExitStatus != 0) throw std::runtime_error("mosquitto_pub failed: " + Result.Stderr);
}

std::vector<TBrokerMessage> OnTopic(const std::vector<TBrokerMessage>& Messages, const std::string& Topic) {
  std::vector<TBrokerMessage> Found;
  for (const TBrokerMessage& Message : Messages) {
    // Topics are compared as plain text, so wildcards do not work here; order and duplicates are
    // kept.
    if (Message.Topic == Topic) Found.push_back(Message);
  }
  return Found;
}
