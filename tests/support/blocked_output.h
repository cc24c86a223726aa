// A standard output that takes nothing, for runs whose console must not hold
// them up: a pipe that is full before the run starts, or a pseudo-terminal
// whose output has been paused with Ctrl-S (XOFF). A process started through
// RedirectedTo writes there; Release lets everything through again and
// Written collects what came.
//
// Not thread-safe: one test thread makes, releases and reads it.
#ifndef VOLO_TESTS_SUPPORT_BLOCKED_OUTPUT_H_
#define VOLO_TESTS_SUPPORT_BLOCKED_OUTPUT_H_

#include <ostream>
#include <string>
#include <vector>

class TBlockedOutput {
 public:
  enum class TKind { kFullPipe, kPausedTerminal };

  // Throws std::runtime_error when it cannot be made.
  explicit TBlockedOutput(TKind Kind);
  TBlockedOutput(const TBlockedOutput&) = delete;
  TBlockedOutput& operator=(const TBlockedOutput&) = delete;
  ~TBlockedOutput();

  // Argv run through /bin/sh with its standard output sent here.
  std::vector<std::string> RedirectedTo(const std::vector<std::string>& Argv) const;

  // Reads the pipe empty (and keeps reading), or resumes the terminal (Ctrl-Q).
  void Release();

  // What the process wrote so far, after Release; the pipe's filler left out.
  std::string Written();

 private:
  TKind Kind;
  std::string Directory;  // the pipe's, or empty
  std::string Path;       // where the process's output goes
  int ReadFd = -1;        // the pipe's read end, or the terminal's master side
  int SlaveFd = -1;       // the terminal kept open, so that it stays set up
  std::string Text;
};

// "FullPipe" or "PausedTerminal", for test names.
void PrintTo(TBlockedOutput::TKind Kind, std::ostream* Out);

#endif  // VOLO_TESTS_SUPPORT_BLOCKED_OUTPUT_H_
