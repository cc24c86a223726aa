// TBootedMachine: this machine's own root booted with systemd as PID 1 in a
// container, for tests of the service under a real systemd. The root is the
// lower layer of an overlay whose upper and work directories are temporary,
// so that nothing done inside reaches the machine; systemd-nspawn boots it in
// a network namespace of the caller's (a simulated LAN's), so that nothing
// inside reaches the machine's network either.
//
// Booting needs root, overlayfs and systemd-nspawn (systemd-container). Where
// the machine cannot be booted, Booted() is false and WhyNot() says why; a
// test then skips. The destructor powers the container off (killing it after
// a bounded wait), unmounts the overlay, removes the temporary directories
// and what systemd-nspawn left under /run/systemd/nspawn for it.
//
// Not thread-safe: create, use and destroy it on one thread.
#ifndef VOLO_TESTS_SUPPORT_BOOTED_MACHINE_H_
#define VOLO_TESTS_SUPPORT_BOOTED_MACHINE_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/sim_lan.h"

class TBootedMachine {
 public:
  // Boots the machine in the network namespace Namespace of "ip netns" and
  // waits until its start-up has finished. Failures after the container
  // started (its systemd never reached "running" or "degraded") throw
  // std::runtime_error.
  explicit TBootedMachine(const std::string& Namespace);
  TBootedMachine(const TBootedMachine&) = delete;
  TBootedMachine& operator=(const TBootedMachine&) = delete;
  ~TBootedMachine();

  bool Booted() const { return Leader > 0; }
  const std::string& WhyNot() const { return Reason; }

  // The container's root as the caller sees it (the overlay), and the
  // overlay's upper layer: every file that was written or removed inside.
  std::string Root() const { return Stage.Path + "/merged"; }
  std::string Upper() const { return Stage.Path + "/upper"; }

  // Runs Argv (Argv[0] found in the container's PATH) inside the container as
  // root, with a clean environment and the extra Environment ("NAME=value").
  TRunResult Run(const std::vector<std::string>& Argv, const std::vector<std::string>& Environment = {}) const;

 private:
  void Boot(const std::string& Namespace);
  void PowerOff();

  std::string Name;  // the container's machine name, unique to this process
  TTempDir Stage;    // upper, work and merged
  bool Mounted = false;
  bool NspawnRunDirExisted = false;
  std::unique_ptr<TProcess> Nspawn;
  pid_t Leader = -1;  // the container's PID 1, as the caller sees it
  std::string Reason;
};

#endif  // VOLO_TESTS_SUPPORT_BOOTED_MACHINE_H_
