// The drain at shutdown: the pod's open WebSockets sent away gradually, so that their
// clients' reconnects reach the other pods a few at a time. On the entry's thread, after the
// first SIGINT or SIGTERM.
#pragma once

#include <signal.h>

#include <chrono>

namespace pusher {

class Hub;
class Server;

// Every open WebSocket is sent away with 1001, one at a time, spread evenly over `period`; a
// second of `signals` sends the rest away at once. Returns once the hub has handled every one
// of their disconnects (presence removed, leaves published), or after a bound past the period.
void Drain(Server& server, const Hub& hub, std::chrono::milliseconds period,
           const sigset_t& signals);

}  // namespace pusher
