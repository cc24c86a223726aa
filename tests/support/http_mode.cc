/*
 * Runs VoloCtl as an HTTP server for a test: a start counts as done only when "/help" answers 200,
 * and an end only when SIGTERM brings a clean exit.
 */
#include "tests/support/http_mode.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

std::unique_ptr<TProcess> StartHttpMode(TSimLan& Lan, int32_t Port, const std::vector<std::string>& Args) {
  std::vector<std::string> Argv = {VoloCtlPath(), "-l", std::to_string(Port)};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::unique_ptr<TProcess> Server = Lan.SpawnInController(Argv);
  // ADD_FAILURE does not stop the test, so the caller gets the process even when it never
  // answered.
  if (!WaitForHttpMode(Port)) ADD_FAILURE() << "the HTTP mode did not start listening: " << Server->Stdout();
  return Server;
}

bool WaitForHttpMode(int32_t Port) {
  // 200 pauses of 25 ms make the 5 seconds; the time the requests take comes on top.
  for (int Try = 0; Try < 200; ++Try) {
    try {
      if (HttpRequest(Port, "GET", "/help").Status == 200) return true;
    } catch (const std::runtime_error&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void TOneSocketLanTest::SetUp() {
  Lan = std::make_unique<TSimLan>(1);
  Lan->EnterController();
  Socket = Lan->StartSocket(1, {"--mac", "7A-76-19-0B-94-28", "--state", "1"});
}

void TOneSocketLanTest::TearDown() {
  // The socket was started from the LAN, so it goes first.
  Socket.reset();
  Lan.reset();
}

void EndHttpModeCleanly(TProcess& Server) {
  Server.Signal(SIGTERM);
  const TRunResult Result = Server.Wait(10000);
  EXPECT_FALSE(Result.TimedOut) << "SIGTERM did not end the HTTP mode";
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Stderr, "") << "a report on standard error at exit";
}
