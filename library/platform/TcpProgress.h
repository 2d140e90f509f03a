#pragma once
#include <cstdint>

namespace tw {

// What the kernel knows of a TCP connection's traffic toward the peer.
struct TcpProgress {
    // Bytes the peer has acknowledged since the connection opened.
    uint64_t bytesAcked = 0;
    // Bytes written but not sent yet: the peer has no room for them.
    uint32_t bytesNotSent = 0;

    // False (out untouched) when fd is not a TCP socket.
    static bool read(int fd, TcpProgress* out);
};

}  // namespace tw
