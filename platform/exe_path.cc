/*
 * Reads the /proc/self/exe link; readlink adds no terminating zero, so Length ends the text.
 */
#include "platform/exe_path.h"

#include <unistd.h>

std::string ExecutablePath() {
  char Buffer[256];
  ssize_t Length = readlink("/proc/self/exe", Buffer, sizeof(Buffer) - 1);
  if (Length <= 0) return std::string();
  return std::string(Buffer, static_cast<std::size_t>(Length));
}
