// Readiness for systemd: a service of Type=notify tells systemd that its
// start is complete ("READY=1"); until then the unit is activating, and a run
// that ends before it has failed its start.
//
// The notification is one datagram whose payload is the state text, sent to
// the UNIX datagram socket that the environment variable NOTIFY_SOCKET names:
// a path, or a name in Linux's abstract namespace when it begins with "@".
// systemd documents this as the stable interface of sd_notify(3), so no
// library is needed for it.
//
// Nothing is sent when NOTIFY_SOCKET is not set, which is the case outside
// such a unit: runs from a command line are unchanged.
//
// Thread-safety: may be called from any thread; it keeps no state.
#ifndef VOLO_PLATFORM_SERVICE_READINESS_H_
#define VOLO_PLATFORM_SERVICE_READINESS_H_

#include <string>

// Sends State ("READY=1", "STATUS=...", several separated by line feeds) to
// the service manager. Returns true when the datagram was sent, false when
// NOTIFY_SOCKET is not set, names no socket that can be addressed, or sending
// failed.
bool NotifyServiceManager(const std::string& State);

// Tells systemd that the service is ready: NotifyServiceManager("READY=1").
// A start that systemd never hears of fails by its time-out, so there is
// nothing else to do on false.
bool NotifyServiceReady();

#endif  // VOLO_PLATFORM_SERVICE_READINESS_H_
