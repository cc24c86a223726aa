// Start-up cost: the wall time from spawning a program to reaping it, for
// each of several command lines, run in turn round after round (so that all
// of them meet the same machine), with standard output and error to
// /dev/null. Prints each command's median and its ratio to the first
// command's, the floor (/bin/true, say).
//
//   start_bench RUNS COMMAND [ARGUMENT...] -- COMMAND [ARGUMENT...] ...
//
// Bounded by RUNS; every run ends by itself.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;

// Milliseconds from spawning Argv to reaping it; negative when it cannot be
// spawned or is ended by a signal (an exit status of its own is no failure: a
// refused option exits with 2).
double RunOnce(const std::vector<std::string>& Command, posix_spawn_file_actions_t* Actions) {
  std::vector<char*> Argv;
  for (const std::string& Argument : Command) Argv.push_back(const_cast<char*>(Argument.c_str()));
  Argv.push_back(nullptr);
  const auto Start = TClock::now();
  pid_t Child;
  if (posix_spawn(&Child, Argv[0], Actions, nullptr, Argv.data(), environ) != 0) return -1;
  int Status = 0;
  if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status)) return -1;
  return std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: start_bench RUNS COMMAND [ARGUMENT...] [-- COMMAND [ARGUMENT...]]...\n");
    return 2;
  }
  const int Runs = std::max(1, std::atoi(argv[1]));
  std::vector<std::vector<std::string>> Commands(1);
  for (int I = 2; I < argc; ++I) {
    if (std::string(argv[I]) == "--") {
      Commands.emplace_back();
    } else {
      Commands.back().push_back(argv[I]);
    }
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::vector<double>> Times(Commands.size());
  for (int Run = 0; Run < Runs; ++Run) {
    for (std::size_t I = 0; I < Commands.size(); ++I) {
      const double Ms = RunOnce(Commands[I], &Actions);
      if (Ms < 0) {
        std::fprintf(stderr, "start_bench: %s failed\n", Commands[I][0].c_str());
        return 1;
      }
      Times[I].push_back(Ms);
    }
  }
  const double Floor = Median(Times[0]);
  for (std::size_t I = 0; I < Commands.size(); ++I) {
    std::string Line;
    for (const std::string& Argument : Commands[I]) Line += (Line.empty() ? "" : " ") + Argument;
    std::printf("%-40s median %6.3f ms  %4.2fx the first\n", Line.c_str(), Median(Times[I]), Median(Times[I]) / Floor);
  }
  return 0;
}
