// One load process: WebSocket clients of one system's protocol on a single-threaded
// io_context, driven by one-line commands from the conductor over a socket (one reply line
// per command). Kept under the file limit by the conductor, which splits work over workers.
#pragma once

#include <string>

namespace load {

// How clients talk to a system.
enum class Proto {
  ours,   // our JSON protocol, token in the query string
  ws,     // the hand-rolled peer: the same protocol
  sio,    // Socket.IO 4 (Engine.IO 4 over WebSocket), rooms as channels
  nchan,  // nchan WebSocket subscribers, HTTP POST publisher
};

Proto ParseProto(const std::string& name);
// The channel id that client code uses for channel number `n`.
std::string ChannelName(Proto p, int n);

struct WorkerConfig {
  int index = 0;
  Proto proto = Proto::ours;
  std::string token;     // session token (ours and ws)
  std::string sourceIP;  // local address for this worker's connections
  // Offer permessage-deflate without context takeover either way, insist on that answer and
  // inflate the compressed messages received (ours and ws only).
  bool deflate = false;
};

// Serves commands on `fd` until "quit" or the conductor goes away; returns the exit status.
int RunWorker(const WorkerConfig& cfg, int fd);

}  // namespace load
