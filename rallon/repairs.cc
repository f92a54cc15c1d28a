/*
 * Accepts a datagram by its length alone, sizes a quirk reply like an ordinary one, and reverses
 * the bytes of a 32-bit number.
 */
#include "rallon/repairs.h"

#include "rallon/talk.h"

namespace rallon {

int repair_incoming(const std::uint8_t*, std::size_t length, const sockaddr_in&) {
    return length == TALK_REQUEST_SIZE ? 0 : -1;
}

std::size_t repair_outgoing(std::uint8_t*, std::size_t, int) { return TALK_REPLY_SIZE; }

// Each byte moves to its mirrored place, so 0x11223344 becomes 0x44332211.
std::uint32_t swap32(std::uint32_t v) {
    return (v & 0xffu) << 24 | (v & 0xff00u) << 8 | (v >> 8 & 0xff00u) | v >> 24;
}

}  // namespace rallon
