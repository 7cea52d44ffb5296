// Bytes a TCP socket has received so far (its payload, without TCP/IP headers), from the
// kernel's own count; kept apart because the kernel's tcp_info and the C library's clash.
#pragma once

#include <cstdint>

namespace load {

// 0 when the kernel does not say.
uint64_t TcpBytesReceived(int fd);

}  // namespace load
