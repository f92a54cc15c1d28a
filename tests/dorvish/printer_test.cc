// The packet printer on crafted packets: one row a packet, the exact text of
// its line in the row.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "dorvish/bootp_print.h"
#include "dorvish/probe_env.h"

namespace {

using probe::packet;
using probe::put;

// The default own address in show(). When chaddr equals these six bytes the printer leaves the
// address out, so the rows about another client use different bytes.
const uint8_t OWN_HW[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};

// Collects the printer's line in memory and returns it. With the default ports 67 and 0, op 1 and
// op 2 are labelled (request) and (reply); a request from 68 to 67 and a reply from 67 to 68 get
// no label. Empty input still allocates one byte, because malloc(0) may return null, and the span
// then has length 0.
std::string show(const std::string& bytes, uint16_t source_port = 67, uint16_t destination_port = 0,
                 const uint8_t* own = OWN_HW) {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    // An exact-size heap copy, so that a read past the capture is a sanitizer error.
    auto* copy = static_cast<uint8_t*>(malloc(bytes.size() ? bytes.size() : 1));
    std::copy(bytes.begin(), bytes.end(), copy);
    dorvish::print_bootp_packet_to(stream, dorvish::byte_span(copy, bytes.size()), source_port, destination_port, own);
    // The memory stream sets text and size on a flush or close, so the close must come before the
    // string is built. The buffer then belongs to the caller, hence the free() below.
    fclose(stream);
    free(copy);
    std::string out(text, size);
    free(text);
    return out;
}

// A packet whose vendor area holds the cookie followed by these bytes.
std::string with_options(std::initializer_list<int> options, uint8_t op = 2) {
    std::string p = packet(op);
    // These bytes start on the end tag that packet() left at 240, so a non-empty list has to bring
    // its own 255, while an empty one keeps the tag. The zeros after the list read as pads.
    put(p, 240, options);
    return p;
}

// Unlike with_options(), this writes from offset 236 itself, so there is no cookie unless the
// caller gives one. An empty list leaves the 64 vendor bytes zero.
std::string with_vendor(std::initializer_list<int> vendor, uint8_t op = 2) {
    std::string p(300, '\0');
    p[0] = static_cast<char>(op);
    put(p, 236, vendor);
    return p;
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// make is called in the test loop, not when the table is built, so an out-of-range put() throws
// inside a running test. The ports come last so that rows which don't depend on them can omit
// them.
struct printer_case {
    const char* name;
    std::function<std::string()> make;
    std::string expected;
    uint16_t source_port = 67, destination_port = 0;
};

// The rows patch fixed offsets: htype 1, hlen 2, hops 3, xid 4, secs 8, four addresses from 12,
// chaddr 28, sname 44, file 108, vendor area 236. Zero hops, xid, secs and addresses print
// nothing, while htype and hlen are printed unless they are 1 and 6.
const printer_case cases[] = {
    {"nominal reply has no length", [] { return packet(2); }, " (reply) htype:0 hlen:0 vend-rfc1395"},
    {"longer packet shows its length", [] { return packet(2, 548); }, " [len=548] (reply) htype:0 hlen:0 vend-rfc1395"},
    {"request without hardware address", [] { return packet(1); }, " (request) htype:0 hlen:0 vend-rfc1395"},
    {"request with own hardware address",
     [] {
         auto p = packet(1);
         put(p, 1, {1, 6});
         put(p, 28, {0x02, 0x00, 0x00, 0x11, 0x22, 0x33});
         return p;
     },
     " (request) vend-rfc1395"},
    {"request from client to server port has no label", [] { return packet(1); }, " htype:0 hlen:0 vend-rfc1395", 68, 67},
    {"reply from server to client port has no label", [] { return packet(2); }, " htype:0 hlen:0 vend-rfc1395", 67, 68},
    {"reply to another client: its address comes first",
     [] {
         auto p = packet(2);
         // Nine bytes from offset 1: htype 1, hlen 6, hops 2, xid 01 02 03 04, secs 5. The xid is
         // printed as one decimal number, 0x01020304 = 16909060.
         put(p, 1, {1, 6, 2, 1, 2, 3, 4, 0, 5});
         put(p, 28, {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC});
         return p;
     },
     " (reply)02.00.00.AA.BB.CC hops:2 xid:16909060 secs:5 vend-rfc1395"},
    {"other op dumps the address whatever it is",
     [] {
         auto p = packet(3);
         // The two chaddr bytes follow the length with no space between, so hlen:2 and 00.00 read
         // as hlen:200.00.
         put(p, 1, {1, 2});
         return p;
     },
     " bootp-#3 hlen:200.00 vend-rfc1395"},
    {"hlen 255 dumps into sname but stays in the packet",
     [] {
         auto p = packet(3);
         // 255 bytes from offset 28 reach 282: 208 zeros up to 235, five bytes of cookie and end
         // tag, then 42 zeros. The first byte has no dot before it, so .00 is repeated 207 times.
         p[2] = static_cast<char>(255);
         return p;
     },
     // chaddr to the end of the dump: zeros, then the vendor area's cookie and end tag.
     " bootp-#3 htype:0 hlen:25500" + repeat(".00", 207) + ".63.82.53.63.FF" + repeat(".00", 42) + " vend-rfc1395"},
    {"hlen beyond a short capture ends the line",
     [] {
         auto p = packet(3).substr(0, 40);
         // Bytes 28 to 39 are what is left of the capture, so twelve of the 255 are dumped before
         // the truncation mark.
         p[2] = static_cast<char>(255);
         return p;
     },
     " [len=40] bootp-#3 htype:0 hlen:25500" + repeat(".00", 11) + " [|bootp]"},
    {"xid and secs of all ones",
     [] {
         auto p = packet(2);
         // Four of the six bytes are the xid, printed signed as -1; the other two are secs,
         // printed unsigned as 65535.
         put(p, 4, {255, 255, 255, 255, 255, 255});
         return p;
     },
     " (reply) htype:0 hlen:0 xid:-1 secs:65535 vend-rfc1395"},
    {"xid of 2^31 is negative",
     [] {
         auto p = packet(2);
         put(p, 4, {0x80, 0, 0, 0});
         return p;
     },
     " (reply) htype:0 hlen:0 xid:-2147483648 vend-rfc1395"},
    {"addresses",
     [] {
         auto p = packet(2);
         put(p, 12, {10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 3, 192, 168, 255, 254});
         return p;
     },
     " (reply) htype:0 hlen:0 C:10.0.0.1 Y:10.0.0.2 S:10.0.0.3 G:192.168.255.254 vend-rfc1395"},
    {"server and file names",
     [] {
         auto p = packet(2);
         p.replace(44, 3, "srv");
         p.replace(108, 6, "boot/x");
         return p;
     },
     " (reply) htype:0 hlen:0 sname:\"srv\" file:\"boot/x\" vend-rfc1395"},
    {"sname without NUL runs on into file",
     [] {
         auto p = packet(2);
         // With no NUL in its 64 bytes, sname is printed up to the first NUL in file. The file
         // field is then printed again from its own start.
         p.replace(44, 64, std::string(64, 'a'));
         p.replace(108, 2, "bc");
         return p;
     },
     " (reply) htype:0 hlen:0 sname:\"" + std::string(64, 'a') + "bc\" file:\"bc\" vend-rfc1395"},
    {"name cut by the end of the capture",
     [] {
         auto p = packet(2);
         p.replace(44, 64, std::string(64, 'a'));
         p.replace(108, 42, std::string(42, 'b'));
         // The capture keeps 42 bytes of file, 108 to 149, without a NUL. sname therefore prints
         // 64 + 42 characters, and the mark after its closing quote ends the line before any file
         // item.
         return p.substr(0, 150);
     },
     " [len=150] (reply) htype:0 hlen:0 sname:\"" + std::string(64, 'a') + std::string(42, 'b') + "\"[|bootp]"},
    {"file name running into a short vendor area",
     [] {
         auto p = packet(2).substr(0, 250);
         p.replace(108, 128, std::string(128, 'f'));
         // The 14 vendor bytes that are left, 236 to 249, hold no NUL and so count as part of the
         // name: 128 + 14 characters, then the mark.
         p.replace(236, 14, std::string(14, 'g'));
         return p;
     },
     " [len=250] (reply) htype:0 hlen:0 file:\"" + std::string(128, 'f') + std::string(14, 'g') + "\"[|bootp]"},
    {"cut in the file field", [] { return packet(2).substr(0, 200); }, " [len=200] (reply) htype:0 hlen:0 [|bootp]"},
    {"cut before sname", [] { return packet(2).substr(0, 107); }, " [len=107] (reply) htype:0 hlen:0 [|bootp]"},
    {"cut before file", [] { return packet(2).substr(0, 235); }, " [len=235] (reply) htype:0 hlen:0 [|bootp]"},
    {"cut before the vendor area", [] { return packet(2).substr(0, 299); }, " [len=299] (reply) htype:0 hlen:0 [|bootp]"},
    {"cut in siaddr",
     [] {
         auto p = packet(2).substr(0, 23);
         // yiaddr is complete at 16 to 19, but siaddr has three of its four bytes, so Y is printed
         // and S is not.
         put(p, 16, {1, 2, 3, 4});
         return p;
     },
     " [len=23] (reply) htype:0 hlen:0 Y:1.2.3.4 [|bootp]"},
    {"cut in chaddr",
     [] {
         auto p = packet(2).substr(0, 33);
         // hlen asks for six bytes and the capture holds five, 28 to 32; no part of the address is
         // printed.
         put(p, 1, {1, 6});
         return p;
     },
     " [len=33] (reply) [|bootp]"},
    {"only the first 12 bytes", [] { return packet(2).substr(0, 12); }, " [len=12] (reply) htype:0 hlen:0 [|bootp]"},
    {"fewer than 12 bytes", [] { return packet(2).substr(0, 5); }, " [len=5] [|bootp]"},
    {"all-zero vendor area", [] { return with_vendor({}); }, " (reply) htype:0 hlen:0 vend-all-zero"},
    {"unknown vendor area, zeros left out", [] { return with_vendor({1, 2}); },
     " (reply) htype:0 hlen:0 vend-unknown.01.02.00..."},
    {"unknown vendor area with one trailing zero",
     [] {
         std::string p = with_vendor({});
         // 63 bytes leave one zero at the end, which is printed as .00. A longer run of zeros is
         // shortened to .00... as in the row above.
         p.replace(236, 63, std::string(63, '\x11'));
         return p;
     },
     " (reply) htype:0 hlen:0 vend-unknown" + repeat(".11", 63) + ".00"},
    {"cookie and end tag", [] { return with_options({}); }, " (reply) htype:0 hlen:0 vend-rfc1395"},
    {"pads print nothing", [] { return with_options({0, 0, 1, 4, 255, 255, 255, 0, 0, 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 SM:255.255.255.0"},
    {"addresses in a list", [] { return with_options({6, 8, 1, 1, 1, 1, 8, 8, 8, 8, 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 DNS:1.1.1.1,8.8.8.8"},
    {"junk after an address", [] { return with_options({1, 6, 255, 255, 255, 0, 1, 2, 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 SM:255.255.255.0,(junk=2)01.02"},
    {"printable junk is also shown as text", [] { return with_options({3, 2, 'o', 'k', 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 GW:(junk=2)6F.6B(\"ok\")"},
    {"signed 32-bit numbers", [] { return with_options({2, 8, 0xFF, 0xFF, 0xF1, 0xF0, 0, 0, 0x0E, 0x10, 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 TZ:-3600,3600"},
    {"unsigned 16-bit numbers", [] { return with_options({22, 5, 0x02, 0x40, 0xFF, 0xFF, 7, 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 IP-maxudp:576,65535,(junk=1)07"},
    {"text option", [] { return with_options({12, 4, 'h', 'o', 's', 't', 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 HN:\"host\""},
    {"text with high and control bytes", [] { return with_options({15, 4, 0xE9, 0x0A, 0x7F, 0x8A, 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 DNAM:\"M-i^J^?M-^J\""},
    {"text stops at a NUL", [] { return with_options({17, 4, 'a', 0, 'b', 'c', 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 ROOT:\"a\""},
    {"byte option", [] { return with_options({19, 1, 2, 255}); }, " (reply) htype:0 hlen:0 vend-rfc1395 IP-forward:02"},
    {"tag without a name", [] { return with_options({60, 2, 0x41, 0x42, 255}); },
     " (reply) htype:0 hlen:0 vend-rfc1395 T60:41.42(\"AB\")"},
    {"empty value", [] { return with_options({43, 0, 255}); }, " (reply) htype:0 hlen:0 vend-rfc1395 VSINFO:"},
    {"options go on without an end tag",
     [] {
         std::string p = packet(2);
         put(p, 240, {53, 1, 2});
         // Nineteen three-byte options fill 243 to 299 exactly, so the walk must stop at the end
         // of the area without meeting an end tag.
         for (size_t at = 243; at < 300; at += 3) put(p, at, {254, 1, 0x80});
         return p;
     },
     " (reply) htype:0 hlen:0 vend-rfc1395 DHCPtype:02" + repeat(" T254:80", 19)},
    {"length overrunning the vendor area",
     [] {
         std::string p = with_options({});
         // Clearing the end tag turns the bytes up to 294 into pads, so the walk reaches the
         // option at 295. Its length says 8, but 297 to 299 hold three bytes, hence (8>3).
         p[240] = 0;
         put(p, 295, {3, 8, 1, 2, 3});
         return p;
     },
     " (reply) htype:0 hlen:0 vend-rfc1395 GW: |(8>3)"},
    {"tag in the last byte",
     [] {
         std::string p = with_options({});
         p[240] = 0;
         // The tag has no room for its length byte, so its name is printed and then the truncation
         // mark.
         p[299] = 1;
         return p;
     },
     " (reply) htype:0 hlen:0 vend-rfc1395 SM: [|bootp]"},
    {"voq layout",
     [] {
         // After the four-byte name comes a word holding 1 in little-endian order, then four-byte
         // addresses: mask at 8, gateway at 12, DNS2 at 20, TS2 at 36. Zero addresses print
         // nothing, and neither does the closing 7.7.7.7. In the next row the word has its 1 in
         // the last byte, and the mask is not printed.
         return with_vendor({'V', 'O', 'Q', 0, 1, 0, 0, 0, 255, 255, 0, 0, 10, 0, 0, 254, 0, 0, 0, 0, 9, 9, 9, 9,
                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 7, 7, 7, 7});
     },
     " (reply) htype:0 hlen:0 vend-voq SM:255.255.0.0 GW:10.0.0.254 DNS2:9.9.9.9 TS2:1.2.3.4"},
    {"voq mask not valid in the sender's byte order",
     [] { return with_vendor({'V', 'O', 'Q', 0, 0, 0, 0, 1, 255, 255, 0, 0, 0, 0, 0, 0, 8, 8, 4, 4}); },
     " (reply) htype:0 hlen:0 vend-voq DNS1:8.8.4.4"},
};

TEST(BootpPrinter, PrintsTheLineOfEachCraftedPacket) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(c.make(), c.source_port, c.destination_port), c.expected);
    }
}

TEST(BootpPrinter, WithoutOwnAddressEveryHardwareAddressIsShown) {
    auto p = packet(2);
    put(p, 1, {1, 6});
    // The same bytes as OWN_HW, which show() would hide by default. A null pointer and six zeros
    // must both mean that no own address is known.
    put(p, 28, {0x02, 0x00, 0x00, 0x11, 0x22, 0x33});
    EXPECT_EQ(show(p, 67, 0, nullptr), " (reply)02.00.00.11.22.33 vend-rfc1395");
    const uint8_t zero[6] = {};
    EXPECT_EQ(show(p, 67, 0, zero), " (reply)02.00.00.11.22.33 vend-rfc1395");
}

TEST(BootpPrinter, VoqAreaShorterThanItsLayoutIsNotRead) {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    FILE* saved = stdout;
    // print_voq_vendor() takes no stream and writes to stdout, so stdout points at the memory
    // stream for this one call. It is put back before the close, or later test output would go to
    // a closed stream.
    stdout = stream;
    const uint8_t area[8] = {'V', 'O', 'Q', 0, 1, 0, 0, 0};
    dorvish::print_voq_vendor(dorvish::byte_span(area, sizeof area));
    stdout = saved;
    fclose(stream);
    EXPECT_EQ(std::string(text, size), "-voq |L=8");
    free(text);
}

// Whatever the bytes, every prefix of a packet prints one line and nothing
// beyond the capture is read (the sanitizer build turns any such read into a
// failure).
TEST(BootpPrinter, EveryPrefixOfBusyPacketsPrintsOneLine) {
    std::string busy = packet(1, 400);
    for (size_t i = 1; i < 236; ++i) busy[i] = static_cast<char>(i * 37 + 11);
    // The chaddr dump now runs through sname and file into the vendor area, so prefixes cut it at
    // many different points.
    busy[2] = static_cast<char>(255);
    // Two complete options, then tag 60 claiming 200 bytes. Its value starts at 253 and the whole
    // 400-byte packet has 147 left, so the length overruns even without a cut.
    std::string options = {1, 4, 1, 2, 3, 4, 12, 3, 'a', 'b', 'c', 60, (char)200};
    busy.replace(240, options.size(), options);
    std::string text_run = packet(2, 300);
    // sname and file, 44 to 235, hold no NUL here. Each 0x8A prints as M-^J, so one input byte
    // becomes four characters.
    text_run.replace(44, 192, std::string(192, '\x8a'));
    for (const std::string& p : {busy, text_run}) {
        for (size_t length = 0; length <= p.size(); ++length) {
            std::string line = show(p.substr(0, length));
            ASSERT_EQ(line.find('\n'), std::string::npos) << "length " << length;
            // A raw high byte fails this check whether char is signed or not.
            for (char c : line) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "length " << length;
        }
    }
}

}  // namespace
