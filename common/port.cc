/*
 * Passes a valid port through unchanged, so a constructor can check it inside an initializer.
 */
#include "common/port.h"

#include <stdexcept>
#include <string>

int32_t CheckedPort(int32_t Port) {
  if (Port < 1 || Port > 65535) {
    throw std::out_of_range("Invalid port " + std::to_string(Port) + ": must be 1 to 65535");
  }
  return Port;
}
