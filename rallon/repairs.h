// The length check of incoming requests, the hook for outgoing replies, and
// the byte swap of the re-announcement test.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace rallon {

// 0 when the datagram is exactly one request long, -1 otherwise.  The 0 is the
// quirk code handed to send_reply.
int repair_incoming(const std::uint8_t* buffer, std::size_t length, const sockaddr_in& sender);
// The number of bytes of the reply to send for a non-zero quirk code.
std::size_t repair_outgoing(std::uint8_t* buffer, std::size_t capacity, int quirk);
std::uint32_t swap32(std::uint32_t value);

}  // namespace rallon
