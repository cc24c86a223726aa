#include "platform/service_readiness.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

bool NotifyServiceReady() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return false;
  return sd_notify(0, "READY=1") > 0;
}
