// What a service manager such as systemd hands to the process and is told by it: the
// readiness and stopping notices (the notify socket protocol), and listening sockets
// passed by socket activation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvex {

// Sends state ("READY=1", "STOPPING=1") as one datagram to the socket that NOTIFY_SOCKET
// names (a path, or "@name" for the abstract namespace). Without NOTIFY_SOCKET it does
// nothing and succeeds.
Error NotifyServiceManager(std::string_view state);

// One listening socket handed over, with the address text its log lines name.
struct ActivatedSocket {
  int fd;
  std::string address;  // the socket's local address, "HOST:PORT"
};

// The listening sockets of socket activation: LISTEN_FDS descriptors from 3 on, when
// LISTEN_PID names this process (none otherwise, and none without LISTEN_FDS). Each
// must be a listening TCP socket; the variables are removed from the environment and
// the descriptors marked close-on-exec. An Error says which descriptor is at fault.
Result<std::vector<ActivatedSocket>> TakeActivatedSockets();

}  // namespace tolvex
