// libFuzzer target: any datagram of 12 to 1024 bytes (what the probe can
// receive) goes through the packet printer, with both kinds of port pair and
// with and without an own hardware address taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dorvish/bootp_print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12 || size > 1024) return 0;
    static FILE* sink = fopen("/dev/null", "w");
    if (!sink) return 0;
    static const uint8_t no_address[6] = {};
    dorvish::byte_span packet(data, size);
    dorvish::print_bootp_packet_to(sink, packet, 67, 0, no_address);
    // chaddr as the own address takes the branch that prints nothing for it.
    uint8_t own[6] = {};
    for (size_t i = 0; i < 6 && 28 + i < size; ++i) own[i] = data[28 + i];
    dorvish::print_bootp_packet_to(sink, packet, 68, 67, own);
    return 0;
}
