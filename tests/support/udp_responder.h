// A scripted UDP peer for tests: a socket bound inside a test network
// namespace that records each datagram with its arrival time and source, and
// sends whatever the test crafts back.  Every wait is bounded.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/netns.h"

namespace support {

struct udp_datagram {
    std::string bytes;
    sockaddr_in from{};
    std::chrono::steady_clock::time_point at;
};

struct udp_responder {
    int fd = -1;
    // Binds address:port ("A.B.C.D") inside ns; throws std::runtime_error.
    udp_responder(const netns& ns, const std::string& address, uint16_t port);
    ~udp_responder();
    udp_responder(const udp_responder&) = delete;
    udp_responder& operator=(const udp_responder&) = delete;

    // The next datagram (up to 64 KiB), or nullopt when none came in time.
    std::optional<udp_datagram> receive(std::chrono::milliseconds timeout);
    // Sends the bytes to the given address; false when sending failed.
    bool send_to(const sockaddr_in& to, const std::string& bytes);
};

}  // namespace support
