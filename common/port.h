// Port numbers as the command line gives them: signed 32-bit integers.
#ifndef VOLO_COMMON_PORT_H_
#define VOLO_COMMON_PORT_H_

#include <cstdint>

// Port itself when it is 1 to 65535; otherwise throws std::out_of_range
// ("Invalid port 70000: must be 1 to 65535").
int32_t CheckedPort(int32_t Port);

#endif  // VOLO_COMMON_PORT_H_
