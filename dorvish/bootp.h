// The BOOTP datagram (RFC 951): a 236-byte fixed part followed by a vendor
// area of 64 bytes or more.  Multi-byte numbers are in network byte order.
// Code reads and writes the fields through these offsets, never through a
// struct laid over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorvish {

constexpr size_t BOOTP_MIN_PACKET = 300;
constexpr size_t BOOTP_FIXED_PART = 236;
constexpr size_t BOOTP_MIN_VENDOR = 64;

constexpr uint16_t BOOTP_SERVER_PORT = 67;  // service "bootps"
constexpr uint16_t BOOTP_CLIENT_PORT = 68;  // service "bootpc"

constexpr uint8_t BOOTREQUEST = 1;
constexpr uint8_t BOOTREPLY = 2;

// Field offsets and widths of bootp_packet.
constexpr size_t BOOTP_OP = 0;
constexpr size_t BOOTP_HTYPE = 1;
constexpr size_t BOOTP_HLEN = 2;
constexpr size_t BOOTP_HOPS = 3;
constexpr size_t BOOTP_XID = 4;       // 4 bytes
constexpr size_t BOOTP_SECS = 8;      // 2 bytes
constexpr size_t BOOTP_CIADDR = 12;   // 4 bytes each
constexpr size_t BOOTP_YIADDR = 16;
constexpr size_t BOOTP_SIADDR = 20;
constexpr size_t BOOTP_GIADDR = 24;
constexpr size_t BOOTP_CHADDR = 28;   // 16 bytes
constexpr size_t BOOTP_SNAME = 44;    // 64 bytes
constexpr size_t BOOTP_FILE = 108;    // 128 bytes
constexpr size_t BOOTP_VEND = 236;
constexpr size_t BOOTP_CHADDR_LEN = 16;
constexpr size_t BOOTP_SNAME_LEN = 64;
constexpr size_t BOOTP_FILE_LEN = 128;

// The RFC 1048 magic cookie, 99.130.83.99.
constexpr uint8_t RFC1048_COOKIE[4] = {99, 130, 83, 99};

}  // namespace dorvish
