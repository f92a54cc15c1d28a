// dorvish against real peers: a BOOTP server (dnsmasq, DHCP/BOOTP only) on
// the server host, and a packet dissector (tshark) that checks the requests
// on the wire independently of our own printer.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "dorvish/probe_env.h"

namespace {

using namespace std::chrono_literals;
using probe::SERVER_ADDRESS;
using probe::SERVER_NAME;

const char* const DNSMASQ = "/usr/sbin/dnsmasq";
const char* const TSHARK = "/usr/bin/tshark";

// Waits until the background program's standard error holds the text.
bool wait_for_stderr(support::background& bg, const std::string& text, std::chrono::milliseconds timeout) {
    return support::wait_until(
        [&] {
            bg.drain();
            return bg.err.find(text) != std::string::npos;
        },
        timeout);
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

std::string hex_xid(pid_t pid) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(pid));
    return text;
}

TEST(ProbePeers, RealBootpServerAnswersTheHardwareAddressRequest) {
    REQUIRE_ROOT();
    ASSERT_TRUE(support::exists(DNSMASQ)) << "dnsmasq missing: scripts/test.sh installs dnsmasq-base";
    probe::world w;
    const std::string mac = w.hosts.mac_a();
    support::background server = support::start(w.on_server({
        DNSMASQ, "--keep-in-foreground", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--log-facility=-",
        "--log-dhcp", "--bootp-dynamic", "--interface=" + w.hosts.iface_b, "--dhcp-range=10.77.0.100,10.77.0.200,255.255.255.0",
        "--dhcp-host=" + mac + "," + probe::CLIENT_ADDRESS, "--dhcp-boot=pxe/boot.img",
        "--dhcp-leasefile=" + (w.files / "leases"), "--pid-file=",
    }));
    ASSERT_TRUE(wait_for_stderr(server, "DHCP, IP range", 10s)) << server.err;

    auto started = std::chrono::steady_clock::now();
    auto r = support::run(w.client({"-h", SERVER_NAME}));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto served = server.stop();

    ASSERT_EQ(r.status, 0) << support::describe(r) << "\n--- dnsmasq ---\n" << served.err;
    auto out = probe::lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    const std::string pid = split(split(out[1], ':').at(1), ' ').at(0);  // the xid printed for the request
    EXPECT_EQ(out[1], "Sending to 10.77.0.2 (request) xid:" + pid + " vend-rfc1395");
    // The reply carries our xid, the address given to our hardware address,
    // the server and the boot file; the options are the server's own choice.
    const std::string head =
        "Recvd from 10.77.0.2 (reply) xid:" + pid + " Y:10.77.0.1 S:10.77.0.2 file:\"pxe/boot.img\" vend-rfc1395";
    EXPECT_EQ(out[2].substr(0, head.size()), head);
    EXPECT_NE(out[2].find(" SM:255.255.255.0"), std::string::npos) << out[2];
    EXPECT_NE(served.err.find("BOOTP(" + w.hosts.iface_b + ") 10.77.0.1 " + mac), std::string::npos) << served.err;
    // One quiet second after the reply, and no retransmission before it.
    EXPECT_GT(elapsed, 0.9);
    EXPECT_LT(elapsed, 5.0);
}

TEST(ProbePeers, DissectorSeesWellFormedRequests) {
    REQUIRE_ROOT();
    ASSERT_TRUE(support::exists(TSHARK)) << "tshark missing: scripts/test.sh installs it";
    probe::world w;
    support::udp_responder responder(w.hosts.b, SERVER_ADDRESS, 67);
    const std::string capture = w.files / "requests.pcap";
    // The dissector writes what it captures and prints each packet's
    // destination port as it comes.  What it prints when it starts differs
    // between its versions; a datagram to the discard port, sent until the
    // dissector shows it, says that the capture has begun.
    support::background tshark = support::start(w.on_server(
        {TSHARK, "-n", "-l", "-P", "-i", w.hosts.iface_b, "-f", "udp dst port 67 or udp dst port 9", "-w", capture,
         "-T", "fields", "-e", "udp.dstport"}));
    support::udp_responder knocker(w.hosts.a, probe::CLIENT_ADDRESS, 6000);
    sockaddr_in discard{};
    discard.sin_family = AF_INET;
    discard.sin_port = htons(9);
    inet_pton(AF_INET, SERVER_ADDRESS, &discard.sin_addr);
    auto seen = [&](const char* port, size_t times) {
        tshark.drain();
        auto rows = probe::lines(tshark.out);
        return static_cast<size_t>(std::count(rows.begin(), rows.end(), port)) >= times;
    };
    ASSERT_TRUE(support::wait_until([&] { return knocker.send_to(discard, "knock") && seen("9", 1); }, 20s))
        << "the dissector showed no datagram: " << tshark.err;

    auto answer = [](size_t index, const support::udp_datagram& request, support::udp_responder& server) {
        if (index == 0) server.send_to(request.from, probe::packet(2));
    };
    auto plain = probe::exchange(w, responder, {SERVER_NAME}, answer);
    auto by_hw = probe::exchange(w, responder, {"-h", "-f", "pxe/boot.img", SERVER_NAME}, answer);
    ASSERT_EQ(plain.run.status, 0) << support::describe(plain.run);
    ASSERT_EQ(by_hw.run.status, 0) << support::describe(by_hw.run);
    ASSERT_TRUE(support::wait_until([&] { return seen("67", 2); }, 20s))
        << "tshark did not see two requests: " << tshark.out << tshark.err;
    auto captured = tshark.stop();
    ASSERT_EQ(captured.signal, 0) << support::describe(captured);

    auto fields = support::run(support::run_spec{
        .path = TSHARK,
        .argv = {TSHARK, "-n", "-r", capture, "-Y", "udp.dstport == 67", "-T", "fields", "-E", "separator=,", "-e", "dhcp.type", "-e",
                 "dhcp.hw.type", "-e", "dhcp.hw.len", "-e", "dhcp.hops", "-e", "dhcp.id", "-e", "dhcp.secs", "-e",
                 "dhcp.ip.client", "-e", "dhcp.ip.your", "-e", "dhcp.hw.mac_addr", "-e", "dhcp.server", "-e",
                 "dhcp.file", "-e", "dhcp.cookie", "-e", "dhcp.option.end", "-e", "udp.srcport", "-e", "udp.dstport",
                 "-e", "udp.length", "-e", "_ws.malformed", "-e", "_ws.expert"},
        .timeout = 30s,
    });
    ASSERT_EQ(fields.status, 0) << support::describe(fields);
    auto rows = probe::lines(fields.out);
    ASSERT_EQ(rows.size(), 2u) << fields.out;
    // A BOOTREQUEST from port 68 to 67, 300 bytes of BOOTP (308 with the UDP
    // header), the cookie and an end option, and nothing the dissector finds
    // malformed.  Its one note on the plain request is the hardware address
    // that this request leaves out on purpose.
    EXPECT_EQ(rows[0], "1,0x00,0,0," + hex_xid(plain.pid) + ",0,10.77.0.1,0.0.0.0,,,,99.130.83.99,255,68,67,308,,"
                       "Expert Info (Note/Protocol): Client address not given");
    EXPECT_EQ(rows[1], "1,0x01,6,0," + hex_xid(by_hw.pid) + ",0,0.0.0.0,0.0.0.0," + w.hosts.mac_a() +
                           ",,pxe/boot.img,99.130.83.99,255,68,67,308,,");
}

}  // namespace
