/*
 * Gives a test one IPv4 UDP socket in a chosen network namespace. The constructor opens and binds
 * it, receive() and send_to() work on that descriptor, and the destructor closes it. To answer a
 * peer, a test passes the from address of a received datagram to send_to().
 */
#include "support/udp_responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace support {

udp_responder::udp_responder(const netns& ns, const std::string& address, uint16_t port) {
    {
        // A socket stays in the network namespace it was created in, so only this call needs the
        // inner scope; the bind below still acts in ns.
        netns_enter inside(ns);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) throw std::runtime_error(std::string("udp_responder: socket: ") + strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
        throw std::runtime_error("udp_responder: bad address " + address);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("udp_responder: bind " + address + ":" + std::to_string(port) + ": " +
                                 strerror(errno));
}

udp_responder::~udp_responder() {
    if (fd >= 0) close(fd);
}

std::optional<udp_datagram> udp_responder::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    // A timeout (0) and a poll error (-1) look the same to the caller.
    if (ready <= 0) return std::nullopt;
    std::vector<char> buffer(65536);
    udp_datagram d;
    socklen_t from_length = sizeof d.from;
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &from_length);
    d.at = std::chrono::steady_clock::now();
    if (n < 0) return std::nullopt;
    // The explicit length keeps NUL bytes in the payload.
    d.bytes.assign(buffer.data(), static_cast<size_t>(n));
    return d;
}

bool udp_responder::send_to(const sockaddr_in& to, const std::string& bytes) {
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace support
