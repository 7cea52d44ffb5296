// How far a TCP peer has got with what we sent, for telling a slow reader from a stopped one.
#pragma once

#include <cstdint>
#include <optional>

namespace pusher {

// The number of bytes the peer has acknowledged on this connected TCP socket so far, or
// nothing when the kernel cannot tell.
std::optional<uint64_t> TcpBytesAcked(int fd);

}  // namespace pusher
