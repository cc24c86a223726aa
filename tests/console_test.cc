// A console that nobody reads: standard output a pipe that is full and stays
// full. Console writes give up once the process must end
// (GiveUpOutputAfter); the console writer queues lines without waiting and
// drops those beyond its capacity; and VoloCtl, in every mode, keeps serving
// and ends within 6 seconds of SIGINT or SIGTERM (simulated LAN).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/console_writer.h"
#include "tests/support/http_client.h"
#include "tests/support/http_mode.h"
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"

namespace {

using namespace std::chrono_literals;

const std::string kMac = "7A-76-19-0B-94-28";
constexpr int32_t kListenPort = 8080;

// Writes to Fd, the write end of a pipe, until the pipe is full.
void FillPipe(int Fd) {
  const int Flags = fcntl(Fd, F_GETFL);
  fcntl(Fd, F_SETFL, Flags | O_NONBLOCK);
  const std::string Block(4096, '.');
  while (write(Fd, Block.data(), Block.size()) > 0) {
  }
  while (write(Fd, ".", 1) > 0) {
  }
  fcntl(Fd, F_SETFL, Flags);
}

// A pipe that is full: writes to it wait until someone reads. Holds both ends.
class TFullPipe {
 public:
  TFullPipe() {
    if (pipe2(Ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    FillPipe(Ends[1]);
  }
  TFullPipe(const TFullPipe&) = delete;
  TFullPipe& operator=(const TFullPipe&) = delete;
  ~TFullPipe() {
    close(Ends[0]);
    close(Ends[1]);
  }
  int ReadEnd() const { return Ends[0]; }
  int WriteEnd() const { return Ends[1]; }

  // Reads what has come so far, at most for Milliseconds, until Wanted is in it.
  std::string ReadUntil(const std::string& Wanted, int Milliseconds) {
    const int Flags = fcntl(Ends[0], F_GETFL);
    fcntl(Ends[0], F_SETFL, Flags | O_NONBLOCK);
    std::string Text;
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    while (Text.find(Wanted) == std::string::npos && std::chrono::steady_clock::now() < End) {
      char Buffer[4096];
      const ssize_t Got = read(Ends[0], Buffer, sizeof Buffer);
      if (Got > 0) {
        Text.append(Buffer, static_cast<std::size_t>(Got));
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    fcntl(Ends[0], F_SETFL, Flags);
    return Text;
  }

 private:
  int Ends[2] = {-1, -1};
};

// Points standard output at Fd while it lives.
class TStdoutTo {
 public:
  explicit TStdoutTo(int Fd) : Saved(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(Fd, STDOUT_FILENO);
  }
  TStdoutTo(const TStdoutTo&) = delete;
  TStdoutTo& operator=(const TStdoutTo&) = delete;
  ~TStdoutTo() {
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
  }

 private:
  int Saved;
};

// --- In this process. Giving the output up is for the rest of a process, so
// those cases run in a child of their own (EXPECT_EXIT). ---

TEST(Console, ABlockedWriteGivesUpWhenItsTimeHasRunOut) {
  EXPECT_EXIT(
      {
        TFullPipe Pipe;
        TStdoutTo Redirect(Pipe.WriteEnd());
        std::thread Later([] {
          std::this_thread::sleep_for(100ms);
          GiveUpOutputAfter(200);
        });
        const auto Start = std::chrono::steady_clock::now();
        bool Failed = false;
        try {
          WriteLine("never read");
        } catch (const EInOutError&) {
          Failed = true;
        }
        Later.join();
        const auto Ms = MillisecondsSince(Start);
        std::_Exit(Failed && Ms >= 250 && Ms < 2000 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ConsoleWriter, PostNeverWaitsAndFinishEndsABlockedWrite) {
  EXPECT_EXIT(
      {
        TFullPipe Pipe;
        TStdoutTo Redirect(Pipe.WriteEnd());
        TConsoleWriter Writer(4);
        const auto Start = std::chrono::steady_clock::now();
        for (int I = 0; I < 100; ++I) Writer.Post("line " + std::to_string(I));
        const bool PostedAtOnce = MillisecondsSince(Start) < 500;
        const bool Written = Writer.Finish(300);
        const bool FinishedInTime = MillisecondsSince(Start) < 2000;
        // One line in the write that gave up, 4 queued, 95 beyond the queue.
        std::_Exit(PostedAtOnce && !Written && FinishedInTime && Writer.Dropped() == 100 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ConsoleWriter, WritesInOrderAndTellsHowManyLinesWereDropped) {
  TFullPipe Pipe;
  std::string Output;
  {
    TStdoutTo Redirect(Pipe.WriteEnd());
    TConsoleWriter Writer(2);
    Writer.Post("first");  // taken by the writer, which then waits
    std::this_thread::sleep_for(100ms);
    for (const char* Line : {"second", "third", "fourth", "fifth"}) Writer.Post(Line);
    EXPECT_EQ(Writer.Dropped(), 2u);
    Output = Pipe.ReadUntil("third\n", 5000);
    Writer.Post("sixth");
    Output += Pipe.ReadUntil("sixth\n", 5000);
    EXPECT_TRUE(Writer.Finish(5000));
  }
  const std::size_t Lines = Output.find("first\n");
  ASSERT_NE(Lines, std::string::npos) << Output;
  EXPECT_EQ(Output.substr(Lines), "first\nsecond\nthird\n(2 console lines dropped)\nsixth\n");
}

// --- VoloCtl with its standard output a full pipe ---

struct ModeCase {
  std::string Name;
  std::vector<std::string> Args;
  int Signal;
  bool Http;  // asks commands of the HTTP mode before the signal
  int ExitStatus;
  std::string Stderr;  // the note for people, after the output
};

void PrintTo(const ModeCase& Case, std::ostream* Out) { *Out << Case.Name; }

class BlockedConsole : public TOneSocketLanTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(BlockedConsole, CommandsAreServedAndASignalEndsTheRunWithinSixSeconds) {
  const ModeCase& Case = GetParam();
  const std::filesystem::path Fifo =
      std::filesystem::path(testing::TempDir()) / ("volo_console_" + std::to_string(getpid()));
  std::filesystem::remove(Fifo);
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  // Both ends open here first, so that opening it in the child does not wait.
  const int Reader = open(Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int Writer = open(Fifo.c_str(), O_WRONLY | O_CLOEXEC);
  FillPipe(Writer);
  std::vector<std::string> Argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", Fifo.string(),
                                   VoloCtlPath()};
  Argv.insert(Argv.end(), Case.Args.begin(), Case.Args.end());
  auto Process = Lan->SpawnInController(Argv);

  if (Case.Http) {
    ASSERT_TRUE(WaitForHttpMode(kListenPort));
    // Each writes console lines that nobody reads; neither may wait for them.
    for (int Round = 0; Round < 2; ++Round) {
      const auto Start = std::chrono::steady_clock::now();
      const THttpReply Switched = SendRaw(kListenPort, BuildRequest("GET", "/on/" + kMac), 10000);
      EXPECT_EQ(Switched.Body, "{\"result\": true}") << "round " << Round;
      const THttpReply Scanned = SendRaw(kListenPort, BuildRequest("GET", "/scan"), 10000);
      EXPECT_THAT(Scanned.Body, testing::StartsWith("{\"result\": true")) << "round " << Round;
      Figure("HTTP mode with a blocked console, /on and /scan", std::to_string(MillisecondsSince(Start)) + " ms");
    }
  } else {
    std::this_thread::sleep_for(1500ms);  // the run has its result or waits for the console
  }

  const auto Signalled = std::chrono::steady_clock::now();
  Process->Signal(Case.Signal);
  const TRunResult Result = Process->Wait(15000);
  const int64_t EndMs = MillisecondsSince(Signalled);
  close(Reader);
  close(Writer);
  std::filesystem::remove(Fifo);
  EXPECT_FALSE(Result.TimedOut);
  EXPECT_EQ(Result.ExitStatus, Case.ExitStatus) << "ended by the signal, not by the program";
  EXPECT_EQ(Result.Stderr, Case.Stderr);
  EXPECT_LT(EndMs, 6000) << "the signal did not end the run in time";
  Figure("exit after " + Case.Name + " with a blocked console", std::to_string(EndMs) + " ms");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BlockedConsole,
    testing::Values(ModeCase{"HttpSigTerm", {"-l", std::to_string(kListenPort)}, SIGTERM, true, 0, ""},
                    ModeCase{"HttpSigInt", {"-l", std::to_string(kListenPort)}, SIGINT, true, 0, ""},
                    ModeCase{"ScanSigTerm", {"-s"}, SIGTERM, false, 0, ""},
                    ModeCase{"QuietScanResultSigTerm", {"-q", "-s", "-t", "30"}, SIGTERM, false, 0, ""},
                    ModeCase{"SwitchSigInt", {"-o", kMac}, SIGINT, false, 0, ""},
                    // The help that cannot be written fails; a refused
                    // option is still refused, its note written.
                    ModeCase{"HelpSigTerm", {"-h"}, SIGTERM, false, 1, ""},
                    ModeCase{"RefusedOptionSigTerm", {"-x"}, SIGTERM, false, 2,
                             "VoloCtl: -x: unknown option; VoloCtl -h lists them\n"}),
    [](const testing::TestParamInfo<ModeCase>& Info) { return Info.param.Name; });

}  // namespace
