// VoloCtl's HTTP mode as the load, flood and fault tests run it: started in a
// simulated LAN's controller namespace and asked over HTTP on 127.0.0.1 from
// there, by a test thread that has entered that namespace
// (TSimLan::EnterController).
//
// Failures are reported as failures of the running test. Not thread-safe:
// call from the test's own thread.
#ifndef VOLO_TESTS_SUPPORT_HTTP_MODE_H_
#define VOLO_TESTS_SUPPORT_HTTP_MODE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sim_lan.h"

// Starts "VoloCtl -l Port" with Args in Lan's controller namespace and waits
// until it answers a page request; a test failure when it has not within
// 5 seconds. The caller must be inside the controller namespace.
std::unique_ptr<TProcess> StartHttpMode(TSimLan& Lan, int32_t Port, const std::vector<std::string>& Args);

// Waits until the HTTP mode on Port answers a page request; false when it has
// not within 5 seconds. The caller must be inside the controller namespace.
bool WaitForHttpMode(int32_t Port);

// A test on a simulated LAN with one socket (MAC 7A-76-19-0B-94-28, relay on),
// whose thread runs inside the controller namespace.
class TOneSocketLanTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<TSimLan> Lan;
  std::unique_ptr<TSimSocket> Socket;
};

// Ends Server as an operator does, with SIGTERM. Test failures unless it
// exits with status 0 within 10 seconds and has written nothing on standard
// error: there a sanitized build reports leaks and races at exit.
void EndHttpModeCleanly(TProcess& Server);

#endif  // VOLO_TESTS_SUPPORT_HTTP_MODE_H_
