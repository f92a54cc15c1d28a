// The packet printer: one BOOTP datagram as a single line of text, without
// the line's end.  Every function sees only the bytes it is handed, so no
// datagram can make it read past what was captured.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace dorvish {

using byte_span = std::span<const uint8_t>;

// Tags 0 to 54: the first character is the value's type (a text, i IPv4
// addresses, l signed 32-bit numbers, s unsigned 16-bit numbers, b bytes,
// ? not decoded), the rest is the label.
extern const char* const rfc1048_option_names[55];

// Prints the line for one packet on standard output.  The packet's size is
// the number of bytes captured.  own_hw_address is this host's 6-byte
// hardware address, all zero when it has none.
void print_bootp_packet(byte_span packet, uint16_t source_port, uint16_t destination_port,
                        const uint8_t* own_hw_address);
// The same on another stream (the helpers below write there meanwhile).
void print_bootp_packet_to(FILE* stream, byte_span packet, uint16_t source_port,
                           uint16_t destination_port, const uint8_t* own_hw_address);

// Vendor area printers, each given the whole vendor area from its magic on.
void print_rfc1048_options(byte_span vendor);
void print_voq_vendor(byte_span vendor);
void print_other_vendor(byte_span vendor);

// Prints the text between double quotes, stopping at a NUL or at the end of
// the span; returns true when the end came first (the text is cut).
bool print_quoted_text(byte_span text);
// "%02X" per byte, separated by "."; nothing for an empty span.
void print_hex_bytes(byte_span bytes);
// "%d.%d.%d.%d" of four bytes, in a static buffer that the next call reuses.
const char* dotted_quad_text(const uint8_t* address);

}  // namespace dorvish
