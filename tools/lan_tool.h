// What the simulated LAN's tools (SocketSim, LossRelay) share: how they read
// a number option, and their ready file: a tool that takes "--ready FILE"
// writes its process id there once it serves, so that whoever started it
// knows when it may go on.
#ifndef VOLO_TOOLS_LAN_TOOL_H_
#define VOLO_TOOLS_LAN_TOOL_H_

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

// Text as a number of Min to Max, written in decimal digits alone; none
// otherwise.
inline std::optional<int> ParseNumber(const std::string& Text, int Min, int Max) {
  if (Text.empty() || Text.size() > 9 || Text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int Value = std::stoi(Text);
  if (Value < Min || Value > Max) return std::nullopt;
  return Value;
}

// Written whole under another name first, so a reader never sees half of it.
// Throws std::runtime_error when it cannot be written.
inline void WriteReady(const std::string& Path) {
  const std::string Temporary = Path + ".tmp";
  {
    std::ofstream File(Temporary);
    File << getpid() << '\n';
    if (!File) throw std::runtime_error("cannot write " + Temporary);
  }
  if (std::rename(Temporary.c_str(), Path.c_str()) != 0) throw std::runtime_error("cannot write " + Path);
}

#endif  // VOLO_TOOLS_LAN_TOOL_H_
