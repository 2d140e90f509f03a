#include "platform/TcpProgress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tw {

bool TcpProgress::read(int fd, TcpProgress* out) {
    if (fd < 0 || out == nullptr) return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // An older kernel fills less: the fields it leaves out stay 0.
    out->bytesAcked = info.tcpi_bytes_acked;
    out->bytesNotSent = info.tcpi_notsent_bytes;
    return true;
}

}  // namespace tw
