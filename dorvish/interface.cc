/*
 * Finds the local interface closest to a server and reads its hardware address. match_interface
 * fills a static list from the kernel once and lets choose_interface score each IPv4 record by its
 * shared leading bits; the name in the chosen record is what getether needs. The returned record
 * points into that static list, so the caller must not free it.
 */
#include "dorvish/interface.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "dorvish/report.h"

namespace dorvish {

namespace {

ifreq interface_list[INTERFACE_LIST_RECORDS];
ifconf interface_conf;
// Set only after a successful read, so a failed one is tried again on the next call.
bool interface_list_read = false;

// The 4 address bytes of a record's IPv4 socket address, or null for a record
// of another family.
const uint8_t* ipv4_bytes(const ifreq& record) {
    if (record.ifr_addr.sa_family != AF_INET) return nullptr;
    // sa_data holds the port (2 bytes), then the address.
    return reinterpret_cast<const uint8_t*>(record.ifr_addr.sa_data) + 2;
}

}  // namespace

int count_prefix_bits(const uint8_t* a, const uint8_t* b) {
    int bits = 0;
    for (int i = 0; i < 4; ++i) {
        if (a[i] == b[i]) {
            bits += 8;
            continue;
        }
        for (uint8_t mask = 0x80; mask != 0 && (a[i] & mask) == (b[i] & mask); mask >>= 1) ++bits;
        break;
    }
    return bits;
}

const ifreq* choose_interface(std::span<const ifreq> records, const uint8_t* target) {
    // Starting at 7 makes 8 shared bits the least that is accepted; the strict comparison below
    // keeps the earlier record on a tie.
    int best = 7;
    const ifreq* choice = nullptr;
    for (const ifreq& record : records) {
        const uint8_t* address = ipv4_bytes(record);
        if (!address) continue;
        int m = count_prefix_bits(target, address);
        if (m > best) {
            best = m;
            choice = &record;
        }
    }
    return choice;
}

const ifreq* match_interface(int socket_fd, const uint8_t* target) {
    if (!target) return nullptr;
    if (!interface_list_read) {
        // The kernel takes the room from ifc_len and replaces it with the bytes it filled in, from
        // which the record count is derived.
        interface_conf.ifc_len = sizeof interface_list;
        interface_conf.ifc_req = interface_list;
        if (ioctl(socket_fd, SIOCGIFCONF, &interface_conf) < 0 || interface_conf.ifc_len <= 0) {
            emit_report(REPORT_ERROR, "ioctl SIOCGIFCONF");
            return nullptr;
        }
        interface_list_read = true;
    }
    size_t count = static_cast<size_t>(interface_conf.ifc_len) / sizeof(ifreq);
    if (count > INTERFACE_LIST_RECORDS) count = INTERFACE_LIST_RECORDS;
    return choose_interface(std::span<const ifreq>(interface_list, count), target);
}

int getether(const char* interface_name, uint8_t* destination) {
    ifreq request;
    // The zeroed record and the copy of one byte less than the field keep the name NUL-terminated,
    // even when it is cut.
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, interface_name, sizeof request.ifr_name - 1);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        emit_report(REPORT_ERROR, "getether: socket(INET,DGRAM) failed");
        return -1;
    }
    int result = -1;
    if (ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
        emit_report(REPORT_ERROR, "getether: ioctl SIOCGIFHWADDR failed");
    } else {
        std::memcpy(destination, request.ifr_hwaddr.sa_data, 6);
        result = 0;
    }
    close(fd);
    return result;
}

}  // namespace dorvish
