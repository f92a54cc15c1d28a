// The packet printer: one BOOTP datagram as a single line of text, without
// the line's end.  Every function sees only the bytes it is handed, so no
// datagram can make it read past what was captured.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace dorvish {

using byte_span = std::span<const uint8_t>;

// Prints the line for one packet on standard output.  The packet's size is
// the number of bytes captured.  own_hw_address is this host's 6-byte
// hardware address, all zero when it has none.
void print_bootp_packet(byte_span packet, uint16_t source_port, uint16_t destination_port,
                        const uint8_t* own_hw_address);
// The same on another stream.
void print_bootp_packet_to(FILE* stream, byte_span packet, uint16_t source_port,
                           uint16_t destination_port, const uint8_t* own_hw_address);

// The printer of the vendor area "VOQ", given the whole area from its magic
// on.  The packet printer calls it; a unit test reaches areas shorter than
// a packet's through it.
void print_voq_vendor(byte_span vendor);

}  // namespace dorvish
