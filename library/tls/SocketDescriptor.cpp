/*
 * Moves and resets the owned socket descriptor; reset closes the previous descriptor only when it
 * is non-negative.
 */
#include "tls/SocketDescriptor.h"

#include <unistd.h>

SocketDescriptor& SocketDescriptor::operator=(SocketDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void SocketDescriptor::reset(int fd) {
    const int old = m_fd;
    m_fd = fd;
    if (old >= 0) ::close(old);
}
