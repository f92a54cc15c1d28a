#include "dorvish/bootp_print.h"

#include <cstring>

#include "dorvish/bootp.h"

namespace dorvish {

namespace {

// Tags 0 to 54: the first character is the value's type (a text, i IPv4
// addresses, l signed 32-bit numbers, s unsigned 16-bit numbers, b bytes,
// ? not decoded), the rest is the label.
const char* const rfc1048_option_names[55] = {
    "?PAD",        "iSM",         "lTZ",          "iGW",         "iTS",          "iINS",
    "iDNS",        "iLOG",        "iCS",          "iLPR",        "iIPS",         "iRLP",
    "aHN",         "sBFS",        "aDUMP",        "aDNAM",       "iSWAP",        "aROOT",
    "aEXTF",       "bIP-forward", "bIP-srcroute", "iIP-filters", "sIP-maxudp",   "bIP-ttlive",
    "lIP-pmtuage", "sIP-pmtutab", "sIP-mtu-sz",   "bIP-mtu-sl",  "bIP-bcast1",   "bIP-mask-d",
    "bIP-mask-s",  "bIP-rt-dsc",  "iIP-rt-sa",    "iIP-routes",  "bLL-trailer",  "lLL-arp-tmo",
    "bLL-ether2",  "bTCP-def-ttl", "lTCP-KA-tmo", "bTCP-KA-junk", "aNISDOM",     "iNISSRV",
    "iNTPSRV",     "?VSINFO",     "iNBiosNS",     "iNBiosDD",    "bNBiosNT",     "?NBiosS",
    "iXW-FS",      "iXW-DM",      "iDHCPreq",     "lDHCPlease",  "bDHCPooptol",  "bDHCPtype",
    "iDHCPSid",
};

// The vendor area printers, each given the whole vendor area from its magic
// on, and the value printers they share.
void print_rfc1048_options(byte_span vendor);
void print_other_vendor(byte_span vendor);
// Prints the text between double quotes, stopping at a NUL or at the end of
// the span; returns true when the end came first (the text is cut).
bool print_quoted_text(byte_span text);
// "%02X" per byte, separated by "."; nothing for an empty span.
void print_hex_bytes(byte_span bytes);
// "%d.%d.%d.%d" of four bytes, in a static buffer that the next call reuses.
const char* dotted_quad_text(const uint8_t* address);

// Where the line goes; null means standard output (stdout is no constant, so
// it cannot be this variable's initializer without a global constructor).
FILE* output = nullptr;

FILE* out() { return output ? output : stdout; }

constexpr const char* TRUNCATED = " [|bootp]";

// Each byte is widened to 32 bits before its shift, because 0x80 or more moved up 24 places would
// not fit a signed int. The caller must have checked that four bytes are there.
uint32_t get_u32(byte_span bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
           uint32_t{bytes[at + 3]};
}

uint16_t get_u16(byte_span bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

bool all_zero(byte_span bytes) {
    for (uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

bool printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

// A list of fixed-width numbers or addresses, separated by ","; what does not
// fill a last item is counted as junk and left for the caller to dump.
size_t print_items(byte_span value, char type) {
    size_t width = type == 's' ? 2 : 4;
    size_t at = 0;
    // Six bytes of type i print one address, a comma since bytes remain, then (junk=2); the result
    // 4 lets the caller dump the last two. The subtraction cannot wrap, as at grows only by a
    // width that was available.
    while (value.size() - at >= width) {
        switch (type) {
        case 'i': fputs(dotted_quad_text(&value[at]), out()); break;
        case 'l': fprintf(out(), "%ld", static_cast<long>(static_cast<int32_t>(get_u32(value, at)))); break;
        default: fprintf(out(), "%d", get_u16(value, at)); break;
        }
        at += width;
        if (at < value.size()) putc(',', out());
    }
    if (at < value.size()) fprintf(out(), "(junk=%d)", static_cast<int>(value.size() - at));
    return at;
}

// A quoted text field that runs to the end of the capture; false when the
// line has ended at a cut.
bool print_name_field(const char* label, byte_span packet, size_t at) {
    if (packet[at] == 0) return true;
    fputs(label, out());
    // The span is not limited to the field's width, so a sname without a NUL prints on into file.
    // Only running out of captured bytes counts as a cut.
    if (print_quoted_text(packet.subspan(at))) {
        fputs("[|bootp]", out());
        return false;
    }
    return true;
}

void print_packet(byte_span p, uint16_t source_port, uint16_t destination_port,
                  const uint8_t* own_hw_address) {
    const size_t length = p.size();
    if (length != BOOTP_MIN_PACKET) fprintf(out(), " [len=%d]", static_cast<int>(length));
    // The fixed start (op to secs) is what every line is made of; anything
    // shorter is not a packet at all.
    if (length < BOOTP_CIADDR) {
        fputs(TRUNCATED, out());
        return;
    }

    const uint8_t op = p[BOOTP_OP];
    if (op == BOOTREQUEST) {
        // The usual pair of ports already tells the direction, so the word appears only for other
        // pairs. main.cc passes 0 as destination port, so its requests and replies both carry the
        // word.
        if (!(source_port == BOOTP_CLIENT_PORT && destination_port == BOOTP_SERVER_PORT))
            fputs(" (request)", out());
    } else if (op == BOOTREPLY) {
        if (!(source_port == BOOTP_SERVER_PORT && destination_port == BOOTP_CLIENT_PORT))
            fputs(" (reply)", out());
    } else {
        fprintf(out(), " bootp-#%d", op);
    }

    const uint8_t htype = p[BOOTP_HTYPE], hlen = p[BOOTP_HLEN];
    if (htype != 1) fprintf(out(), " htype:%d", htype);
    if (hlen != 6) fprintf(out(), " hlen:%d", hlen);
    if (hlen != 0) {
        // The comparison below reads six address bytes whatever hlen says, so even an hlen of 1
        // needs 34 captured bytes.
        if (length < BOOTP_CHADDR + 6) {
            fputs(TRUNCATED, out());
            return;
        }
        static constexpr uint8_t no_address[6] = {};
        bool own = (op == BOOTREQUEST || op == BOOTREPLY) &&
                   std::memcmp(&p[BOOTP_CHADDR], own_hw_address ? own_hw_address : no_address, 6) == 0;
        if (!own) {
            // hlen comes from the wire: beyond 16 the dump runs into sname,
            // but never beyond the capture.
            size_t captured = length - BOOTP_CHADDR;
            // With 40 bytes captured and an hlen of 20, 12 bytes are printed and the line then
            // ends as truncated.
            print_hex_bytes(p.subspan(BOOTP_CHADDR, hlen < captured ? hlen : captured));
            if (hlen > captured) {
                fputs(TRUNCATED, out());
                return;
            }
        }
    }

    if (p[BOOTP_HOPS] != 0) fprintf(out(), " hops:%d", p[BOOTP_HOPS]);
    if (uint32_t xid = get_u32(p, BOOTP_XID); xid != 0)
        fprintf(out(), " xid:%ld", static_cast<long>(static_cast<int32_t>(xid)));
    if (uint16_t secs = get_u16(p, BOOTP_SECS); secs != 0) fprintf(out(), " secs:%d", secs);

    static constexpr struct {
        size_t offset;
        const char* format;
    } addresses[] = {
        {BOOTP_CIADDR, " C:%s"}, {BOOTP_YIADDR, " Y:%s"}, {BOOTP_SIADDR, " S:%s"}, {BOOTP_GIADDR, " G:%s"}};
    for (const auto& a : addresses) {
        if (length < a.offset + 4) {
            fputs(TRUNCATED, out());
            return;
        }
        if (!all_zero(p.subspan(a.offset, 4))) fprintf(out(), a.format, dotted_quad_text(&p[a.offset]));
    }

    if (length < BOOTP_FILE) {
        fputs(TRUNCATED, out());
        return;
    }
    if (!print_name_field(" sname:", p, BOOTP_SNAME)) return;
    if (length < BOOTP_VEND) {
        fputs(TRUNCATED, out());
        return;
    }
    if (!print_name_field(" file:", p, BOOTP_FILE)) return;

    // Past this test the vendor area has at least 64 bytes, enough for the four-byte comparisons
    // here and the fixed offsets in print_voq_vendor.
    if (length < BOOTP_MIN_PACKET) {
        fputs(TRUNCATED, out());
        return;
    }
    byte_span vendor = p.subspan(BOOTP_VEND);
    fputs(" vend", out());
    // The VOQ magic is also compared over four bytes, so its closing NUL must match too.
    if (std::memcmp(vendor.data(), RFC1048_COOKIE, 4) == 0)
        print_rfc1048_options(vendor);
    else if (std::memcmp(vendor.data(), "VOQ", 4) == 0)
        print_voq_vendor(vendor);
    else
        print_other_vendor(vendor);
}


void print_rfc1048_options(byte_span vendor) {
    fputs("-rfc1395", out());
    size_t at = 4;
    const size_t end = vendor.size();
    while (at < end) {
        const uint8_t tag = vendor[at++];
        // Tags 0 and 255 have no length byte, so both are handled before one is read.
        if (tag == 0) continue;
        if (tag == 255) return;
        char type = '?';
        if (tag < 55) {
            fprintf(out(), " %s:", rfc1048_option_names[tag] + 1);
            type = rfc1048_option_names[tag][0];
        } else {
            fprintf(out(), " T%d:", tag);
        }
        // A tag in the last byte has no length byte to read.
        if (at >= end) {
            fputs(TRUNCATED, out());
            return;
        }
        const size_t n = vendor[at++];
        // Comparing with the bytes left keeps the value inside the area: a length of 10 with 3
        // bytes left prints |(10>3) and ends the list.
        if (n > end - at) {
            fprintf(out(), " |(%d>%d)", static_cast<int>(n), static_cast<int>(end - at));
            return;
        }
        byte_span value = vendor.subspan(at, n);
        at += n;

        size_t used = 0;
        // Text counts as used in full even when a NUL ends it early, so bytes after the NUL are
        // not dumped.
        if (type == 'a') {
            print_quoted_text(value);
            used = n;
        } else if (type == 'i' || type == 'l' || type == 's') {
            used = print_items(value, type);
        }
        // Bytes that no decoder used go out in hex, and again as text if the first is printable:
        // 41 42 gives 41.42("AB").
        byte_span rest = value.subspan(used);
        if (rest.empty()) continue;
        print_hex_bytes(rest);
        if (rest[0] < 0x80 && printable(rest[0])) {
            putc('(', out());
            print_quoted_text(rest);
            putc(')', out());
        }
    }
}

void print_other_vendor(byte_span vendor) {
    // The size itself marks that no non-zero byte was found, since a real index is smaller. An
    // empty span also ends there, before size() - 1 could wrap.
    size_t last = vendor.size();
    for (size_t i = vendor.size(); i > 0; --i)
        if (vendor[i - 1] != 0) {
            last = i - 1;
            break;
        }
    if (last == vendor.size()) {
        fputs("-all-zero", out());
        return;
    }
    fputs("-unknown", out());
    // Two or more trailing zeros are folded: with the last non-zero byte at index 5 of 64, six
    // bytes are printed, then .00... follows. A single trailing zero is printed as it is.
    size_t trailing = vendor.size() - 1 - last;
    size_t shown = trailing < 2 ? vendor.size() : last + 1;
    for (size_t i = 0; i < shown; ++i) fprintf(out(), ".%02X", vendor[i]);
    if (shown < vendor.size()) fputs(".00...", out());
}

bool print_quoted_text(byte_span text) {
    putc('"', out());
    for (uint8_t c : text) {
        if (c == 0) {
            putc('"', out());
            return false;
        }
        // Byte 0x8A loses its top bit and prints as M-^J; 0x7F prints as ^?, because flipping 0x40
        // gives 0x3F.
        if (c & 0x80) {
            fputs("M-", out());
            c &= 0x7F;
        }
        if (!printable(c)) {
            putc('^', out());
            c ^= 0x40;
        }
        putc(c, out());
    }
    putc('"', out());
    return true;
}

void print_hex_bytes(byte_span bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) fprintf(out(), i == 0 ? "%02X" : ".%02X", bytes[i]);
}

const char* dotted_quad_text(const uint8_t* address) {
    static char text[16];
    snprintf(text, sizeof text, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    return text;
}

}  // namespace

void print_bootp_packet_to(FILE* stream, byte_span packet, uint16_t source_port, uint16_t destination_port,
                           const uint8_t* own_hw_address) {
    // Putting the previous stream back lets helpers that are called directly write where they did
    // before.
    FILE* saved = output;
    output = stream;
    print_packet(packet, source_port, destination_port, own_hw_address);
    output = saved;
}

void print_bootp_packet(byte_span packet, uint16_t source_port, uint16_t destination_port,
                        const uint8_t* own_hw_address) {
    print_bootp_packet_to(stdout, packet, source_port, destination_port, own_hw_address);
}

void print_voq_vendor(byte_span vendor) {
    fputs("-voq", out());
    if (vendor.size() < BOOTP_MIN_VENDOR) {
        fprintf(out(), " |L=%d", static_cast<int>(vendor.size()));
        return;
    }
    // The flags word was written in the sender's own byte order; its valid
    // bit is bit 0 of its first byte on the little-endian machines that use
    // this layout.
    if (vendor[4] & 1) fprintf(out(), " SM:%s", dotted_quad_text(&vendor[8]));
    static constexpr struct {
        size_t offset;
        const char* label;
    } fields[] = {{12, "GW"}, {16, "DNS1"}, {20, "DNS2"}, {24, "INS1"}, {28, "INS2"}, {32, "TS1"}, {36, "TS2"}};
    for (const auto& f : fields)
        if (!all_zero(vendor.subspan(f.offset, 4)))
            fprintf(out(), " %s:%s", f.label, dotted_quad_text(&vendor[f.offset]));
}

}  // namespace dorvish
