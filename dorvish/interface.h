// The interface towards a server: among this host's IPv4 interfaces, the one
// whose address shares the longest run of leading bits (8 at least) with the
// server's, and that interface's hardware address.
#pragma once

#include <net/if.h>

#include <cstdint>
#include <span>

namespace dorvish {

// Room for this many records of the kernel's interface list.
constexpr int INTERFACE_LIST_RECORDS = 10;

// The chosen record of the interface list (its ifr_name names the
// interface), or null.  The list is read with the caller's IPv4 datagram
// socket on the first call and kept for later ones.
const ifreq* match_interface(int socket_fd, const uint8_t* target);

// The walk over records already read: the first record with the most shared
// bits, if it shares more than 7.
const ifreq* choose_interface(std::span<const ifreq> records, const uint8_t* target);

// How many leading bits two IPv4 addresses share, 0 to 32.
int count_prefix_bits(const uint8_t* a, const uint8_t* b);

// Writes the interface's 6-byte hardware address to destination; 0, or -1
// after a report.
int getether(const char* interface_name, uint8_t* destination);

}  // namespace dorvish
