// Readiness for systemd: a service of Type=notify tells systemd that its
// start is complete (sd_notify(3), "READY=1"); until then the unit is
// activating, and a run that ends before it has failed its start.
//
// Nothing is sent when NOTIFY_SOCKET is not set, which is the case outside
// such a unit: runs from a command line are unchanged.
//
// Thread-safety: may be called from any thread; it keeps no state.
#ifndef VOLO_PLATFORM_SERVICE_READINESS_H_
#define VOLO_PLATFORM_SERVICE_READINESS_H_

// Tells systemd that the service is ready. Returns true when the notification
// was sent, false when NOTIFY_SOCKET is not set or sending failed (a start
// that systemd never hears of fails by its time-out, so there is nothing else
// to do).
bool NotifyServiceReady();

#endif  // VOLO_PLATFORM_SERVICE_READINESS_H_
