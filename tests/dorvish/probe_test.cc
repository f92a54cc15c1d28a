// dorvish against a scripted BOOTP server in a second network namespace: the
// requests on the wire, the retransmission schedule, what it prints for the
// datagrams that come back, and its failures.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dorvish/probe_env.h"

namespace {

using namespace std::chrono_literals;
using probe::packet;
using probe::put;
using probe::SERVER_ADDRESS;
using probe::SERVER_NAME;

// Depends on argv[0]: client() passes dorvish, and the name before the colon is taken from there.
const std::string VERSION_LINE = "dorvish: version 1.0.0";
const std::string USAGE = "dorvish [-h] server-name [vendor-data-template-file]";
// The packet printer's text follows these two prefixes directly and brings its own leading space.
const std::string SENDING = "Sending to 10.77.0.2";
const std::string RECVD = "Recvd from 10.77.0.2";

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The request the probe should send without options: op 1, the xid, this
// host's address, the cookie and end tag.
std::string default_request(pid_t pid) {
    std::string r(300, '\0');
    r[0] = 1;
    // The xid is the probe's process id in network byte order: pid 4660 (0x1234) gives 0, 0, 18,
    // 52. That is why the expected request can be built only after exchange() has returned the
    // pid.
    put(r, 4, {(pid >> 24) & 255, (pid >> 16) & 255, (pid >> 8) & 255, pid & 255});
    put(r, 12, {10, 77, 0, 1});
    put(r, 236, {99, 130, 83, 99, 255});
    return r;
}

std::vector<int> mac_bytes(const std::string& mac) {
    std::vector<int> out;
    // The condition amounts to i < mac.size(). A 17-character address gives i = 0, 3, ... 15, so
    // six pairs of hex digits are read and the colons are stepped over.
    for (size_t i = 0; i + 1 < mac.size() + 1; i += 3) out.push_back(std::stoi(mac.substr(i, 2), nullptr, 16));
    return out;
}

// Answers the first request with one plain reply, so that the run ends.
void answer_once(size_t index, const support::udp_datagram& request, support::udp_responder& server) {
    // A retransmission gets no second reply, so late requests do not lengthen the run by another
    // quiet second.
    if (index == 0) server.send_to(request.from, packet(2));
}

// Gives these tests a suite name of their own. SetUp() in the base skips them without root, so the
// bodies can use w and server without a null check.
struct ProbeTest : probe::scripted_server_test {};

// One full round: the exact request bytes, the source port, both printed lines and the time the
// probe waits after a reply. The reply carries an xid of zero, unlike the request, and is accepted
// all the same.
TEST_F(ProbeTest, DefaultRequestGetsAReplyAndEndsOneQuietSecondLater) {
    auto x = probe::exchange(*w, *server, {SERVER_NAME}, [](size_t index, const auto& request, auto& srv) {
        if (index != 0) return;
        std::string reply = packet(2);
        put(reply, 1, {1, 6});
        // Eight bytes cover yiaddr and siaddr, printed as Y and S.
        put(reply, 16, {10, 77, 0, 1, 10, 77, 0, 2});
        // Not the client's own address, so the printer shows it right after (reply).
        put(reply, 28, {2, 0, 0, 0, 0, 1});
        reply.replace(108, 9, "boot/hd.0");
        srv.send_to(request.from, reply);
    });
    // Must come before the count of requests and the comparison of output lines, because a slow
    // reply would add to both.
    probe::drop_late_reply_retransmissions(x);
    ASSERT_EQ(x.run.status, 0) << support::describe(x.run);
    ASSERT_EQ(x.requests.size(), 1u);
    const auto& request = x.requests[0];
    EXPECT_EQ(request.bytes, default_request(x.pid));
    EXPECT_EQ(ntohs(request.from.sin_port), 68);
    EXPECT_EQ(probe::lines(x.run.out),
              (std::vector<std::string>{
                  VERSION_LINE,
                  SENDING + " (request) htype:0 hlen:0 xid:" + std::to_string(x.pid) + " C:10.77.0.1 vend-rfc1395",
                  RECVD + " (reply)02.00.00.00.00.01 Y:10.77.0.1 S:10.77.0.2 file:\"boot/hd.0\" vend-rfc1395",
              }));
    EXPECT_EQ(x.run.err, "");
    // Measured from the arrival of the request to this point, after the probe has exited. The
    // lower bound proves the quiet second; the upper one leaves room for a loaded machine.
    double quiet = seconds(std::chrono::steady_clock::now() - request.at);
    EXPECT_GT(quiet, 0.9);
    EXPECT_LT(quiet, 4.0);
}

// One command line with its effect on the request. change edits the default request in place, so a
// row states just the bytes that its options alter.
struct request_case {
    const char* name;
    std::vector<std::string> args;
    // The expected request from the default one and the client's MAC.
    std::function<void(std::string& expected, const std::vector<int>& mac)> change;
    std::string printed;  // after "Sending to 10.77.0.2" and the xid
};

TEST_F(ProbeTest, RequestFieldsFollowTheOptions) {
    // Two characters longer than the 128-byte file field, so the probe has to cut it. Filled to
    // the end, the field has no NUL and the printed name goes on through the cookie and end tag:
    // 99, 130, 83, 99, 255 appear as c, M-^B, S, c, M-^?.
    const std::string long_name(130, 'x');
    const request_case cases[] = {
        {"hardware address and boot file",
         {"-h", "-f", "vmlinuz", SERVER_NAME},
         [](std::string& e, const std::vector<int>& mac) {
             put(e, 1, {1, 6});
             // With -h the request identifies the client by hardware address and leaves ciaddr
             // zero, so the printed line has no C: item.
             put(e, 12, {0, 0, 0, 0});
             for (size_t i = 0; i < 6; ++i) e[28 + i] = static_cast<char>(mac[i]);
             e.replace(108, 7, "vmlinuz");
         },
         " file:\"vmlinuz\" vend-rfc1395"},
        {"-hx is -h", {"-hx", SERVER_ADDRESS},
         [](std::string& e, const std::vector<int>& mac) {
             put(e, 1, {1, 6});
             put(e, 12, {0, 0, 0, 0});
             for (size_t i = 0; i < 6; ++i) e[28 + i] = static_cast<char>(mac[i]);
         },
         " vend-rfc1395"},
        {"no magic", {"-m", "0.0.0.0", SERVER_NAME}, [](std::string& e, const auto&) { put(e, 236, {0, 0, 0, 0, 0}); },
         " C:10.77.0.1 vend-all-zero"},
        {"other magic", {"-m", "1.2.3.4", SERVER_ADDRESS}, [](std::string& e, const auto&) { put(e, 236, {1, 2, 3, 4}); },
         " C:10.77.0.1 vend-unknown.01.02.03.04.FF.00..."},
        {"boot file filling its field",
         {"-f", long_name, SERVER_NAME},
         [&](std::string& e, const auto&) { e.replace(108, 128, long_name.substr(0, 128)); },
         // No NUL ends the field, so the name runs on into the vendor area.
         " C:10.77.0.1 file:\"" + std::string(128, 'x') + "cM-^BScM-^?\" vend-rfc1395"},
    };
    std::vector<int> mac = mac_bytes(w->hosts.mac_a());
    // The change functions index mac[0] to mac[5] without a check, so a wrong size has to stop the
    // test here.
    ASSERT_EQ(mac.size(), 6u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = probe::exchange(*w, *server, c.args, answer_once);
        probe::drop_late_reply_retransmissions(x);
        ASSERT_EQ(x.run.status, 0) << support::describe(x.run);
        ASSERT_EQ(x.requests.size(), 1u);
        std::string expected = default_request(x.pid);
        // The expected bytes start afresh for each row, because each run has its own pid and so
        // its own xid.
        c.change(expected, mac);
        EXPECT_EQ(x.requests[0].bytes, expected);
        auto out = probe::lines(x.run.out);
        ASSERT_GE(out.size(), 2u);
        // Rows that start with -h or -hx send htype 1 and hlen 6, which the printer leaves out;
        // the others send zeros, which it shows.
        EXPECT_EQ(out[1], SENDING + " (request)" + (c.args[0] == "-h" || c.args[0] == "-hx" ? "" : " htype:0 hlen:0") +
                              " xid:" + std::to_string(x.pid) + c.printed);
    }
}

// The template replaces the vendor area from offset 236. 64 bytes fit the usual 300-byte packet,
// 100 bytes make it 236 + 100 = 336, and 900 bytes are cut to 1024 - 236 = 788. An empty template
// leaves the default cookie and end tag in place.
TEST_F(ProbeTest, TemplateBecomesTheVendorArea) {
    struct row {
        size_t size;
        size_t sent;
        bool warning;
    } rows[] = {{0, 300, false}, {64, 300, false}, {100, 336, true}, {900, 1024, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        std::string content;
        // The bytes run from 1 to 251 and repeat, so none is zero and a lost or shifted byte shows
        // up in the comparison with the zero-filled packet.
        for (size_t i = 0; i < r.size; ++i) content += static_cast<char>(i % 251 + 1);
        std::string path = w->files / ("template" + std::to_string(r.size));
        support::write_file(path, content);
        auto x = probe::exchange(*w, *server, {SERVER_NAME, path}, answer_once);
        probe::drop_late_reply_retransmissions(x);
        ASSERT_EQ(x.run.status, 0) << support::describe(x.run);
        ASSERT_EQ(x.requests.size(), 1u);
        std::string expected = default_request(x.pid);
        // The packet must have its final size before the replace, which for 100 and 900 bytes
        // writes beyond the default 300.
        expected.resize(r.sent, '\0');
        expected.replace(236, std::min<size_t>(r.size, 788), content.substr(0, 788));
        EXPECT_EQ(x.requests[0].bytes, expected);
        auto out = probe::lines(x.run.out);
        size_t read_count = std::min<size_t>(r.size, 788);
        std::vector<std::string> head = {VERSION_LINE, "read " + std::to_string(read_count) + " bytes of vendor template"};
        // The warning is printed between the template line and the first request, so it shifts the
        // index of the Sending line. head.size() accounts for that below.
        if (r.warning) head.push_back("warning: extended options in use (len > 64)");
        ASSERT_GE(out.size(), head.size() + 1);
        EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + static_cast<long>(head.size())), head);
        std::string sending = out[head.size()];
        std::string len = r.sent == 300 ? "" : " [len=" + std::to_string(r.sent) + "]";
        // The 10 is the length of " (request)". The comparison stops there because the rest of the
        // line depends on how the template bytes print as a vendor area.
        EXPECT_EQ(sending.substr(0, SENDING.size() + len.size() + 10), SENDING + len + " (request)");
    }
}

// A null script leaves the requests unanswered. The first transmission and ten more make 11
// requests, with secs 0 to 10, and the run then fails. The 40 s limit is well above that schedule,
// so a timeout would mean a probe that does not stop.
TEST_F(ProbeTest, RetransmitsOnceASecondTenTimesThenGivesUp) {
    auto x = probe::exchange(*w, *server, {SERVER_NAME}, nullptr, 40s);
    EXPECT_EQ(x.run.status, 1) << support::describe(x.run);
    EXPECT_EQ(x.run.err, "no response from boot-server\n");
    ASSERT_EQ(x.requests.size(), 11u);
    for (size_t i = 0; i < x.requests.size(); ++i) {
        std::string expected = default_request(x.pid);
        // secs is the one field that changes between transmissions; the xid stays the same because
        // it comes from the pid.
        put(expected, 8, {0, static_cast<int>(i)});
        EXPECT_EQ(x.requests[i].bytes, expected) << "transmission " << i;
        if (i > 0) {
            double gap = seconds(x.requests[i].at - x.requests[i - 1].at);
            EXPECT_GT(gap, 0.9) << "transmission " << i;
            EXPECT_LT(gap, 3.0) << "transmission " << i;
        }
    }
    // Eleven transmissions have ten gaps, about ten seconds in total. The bound on the sum catches
    // a drift that the bounds on single gaps would let through.
    double span = seconds(x.requests.back().at - x.requests.front().at);
    EXPECT_GT(span, 9.5);
    EXPECT_LT(span, 25.0);
    auto out = probe::lines(x.run.out);
    // The version line and eleven Sending lines, so index 11 is the last transmission.
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[11], SENDING + " (request) htype:0 hlen:0 xid:" + std::to_string(x.pid) +
                           " secs:10 C:10.77.0.1 vend-rfc1395");
}

// 299 bytes is one short of the minimum. The first request gets such a packet, the second gets
// nothing and the third gets a full reply. Retransmissions are what is tested here, so they are
// not dropped from the result.
TEST_F(ProbeTest, ShortPacketCountsForNothingButRestartsTheWait) {
    std::chrono::steady_clock::time_point short_sent;
    auto x = probe::exchange(*w, *server, {SERVER_NAME}, [&](size_t index, const auto& request, auto& srv) {
        if (index == 0) {
            srv.send_to(request.from, packet(2, 299));
            // Taken after the send, so the gap checked below is at most the real wait since the
            // short packet, and a wait that had not been restarted would come out too small.
            short_sent = std::chrono::steady_clock::now();
        }
        if (index == 2) srv.send_to(request.from, packet(2));
    });
    ASSERT_EQ(x.run.status, 0) << support::describe(x.run);
    ASSERT_EQ(x.requests.size(), 3u);
    // Byte 9 is the low byte of secs. It goes up by one although a packet arrived, so the short
    // packet did not count as an answer.
    EXPECT_EQ(x.requests[1].bytes[9], 1);
    EXPECT_EQ(x.requests[2].bytes[9], 2);
    EXPECT_GT(seconds(x.requests[1].at - short_sent), 0.9);
    auto out = probe::lines(x.run.out);
    // Version, Sending, short packet, two more Sending lines, then the reply at index 5.
    ASSERT_EQ(out.size(), 6u) << x.run.out;
    EXPECT_EQ(out[2], "received short packet");
    EXPECT_EQ(out[5], RECVD + " (reply) htype:0 hlen:0 vend-rfc1395");
}

// Sends five quite different packets in answer to one request and expects a line for each. Their
// xids, ops and addresses do not match the request, so a filter added to the probe would make this
// test fail.
TEST_F(ProbeTest, EveryReplyIsPrintedAndNothingIsComparedWithTheRequest) {
    struct reply_case {
        std::string bytes;
        std::string printed;
    };
    std::vector<reply_case> replies;
    {
        std::string p = packet(2);
        // From offset 1: htype, hlen, hops 1, the xid, secs 3, two zero bytes, an empty ciaddr,
        // then yiaddr, siaddr and giaddr. The xid 0xDEADBEEF is printed as a signed number,
        // -559038737.
        put(p, 1, {1, 6, 1, 0xDE, 0xAD, 0xBE, 0xEF, 0, 3, 0, 0, 0, 0, 0, 0, 10, 77, 0, 1, 10, 77, 0, 2, 10, 77, 0, 3});
        put(p, 28, {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30});
        p.replace(44, 4, "tftp");
        // Overwrites the end tag at 240 and so closes with its own 255. The lease time 0x0E10 is
        // 3600.
        put(p, 240, {1, 4, 255, 255, 255, 0, 3, 4, 10, 77, 0, 254, 12, 3, 'c', 'l', 'i', 51, 4, 0, 0, 0x0E, 0x10, 255});
        replies.push_back({p, RECVD + " (reply)02.00.5E.10.20.30 hops:1 xid:-559038737 secs:3 Y:10.77.0.1 S:10.77.0.2 "
                                      "G:10.77.0.3 sname:\"tftp\" vend-rfc1395 SM:255.255.255.0 GW:10.77.0.254 "
                                      "HN:\"cli\" DHCPlease:3600"});
    }
    {
        std::string p(300, '\0');
        p[0] = 2;
        put(p, 236, {'V', 'O', 'Q', 0, 1, 0, 0, 0, 255, 0, 0, 0, 10, 0, 0, 1});
        replies.push_back({p, RECVD + " (reply) htype:0 hlen:0 vend-voq SM:255.0.0.0 GW:10.0.0.1"});
    }
    {
        std::string p = packet(1, 548);
        // Breaks the first byte of the cookie, so the same area now counts as unknown and is
        // dumped as hex: 78 in place of 63.
        p[236] = 'x';
        replies.push_back({p, RECVD + " [len=548] (request) htype:0 hlen:0 vend-unknown.78.82.53.63.FF.00..."});
    }
    {
        std::string p = packet(7);
        // Sets hlen to 2, so two chaddr bytes are dumped straight after the number: hlen:2 and
        // 00.00.
        put(p, 2, {2, 0, 0, 0, 0, 0});
        replies.push_back({p, RECVD + " bootp-#7 htype:0 hlen:200.00 vend-rfc1395"});
    }
    // A datagram longer than the buffer arrives as its first 1024 bytes.
    replies.push_back({packet(2, 1100), RECVD + " [len=1024] (reply) htype:0 hlen:0 vend-rfc1395"});

    auto x = probe::exchange(*w, *server, {SERVER_NAME}, [&](size_t index, const auto& request, auto& srv) {
        if (index != 0) return;
        for (const auto& r : replies) srv.send_to(request.from, r.bytes);
    });
    probe::drop_late_reply_retransmissions(x);
    ASSERT_EQ(x.run.status, 0) << support::describe(x.run);
    EXPECT_EQ(x.requests.size(), 1u);
    auto out = probe::lines(x.run.out);
    // Two lines come before the replies, the version and the Sending line, hence the offset of 2.
    // The size is asserted because the loop indexes out without a check.
    ASSERT_EQ(out.size(), 2 + replies.size()) << x.run.out;
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(out[2 + i], replies[i].printed) << "reply " << i;
}

// The replies are about 0.6 s apart, so the last comes some 1.2 s after the first. The probe sees
// it only if its one-second wait starts again with each reply.
TEST_F(ProbeTest, RepliesWithinASecondKeepItListening) {
    auto x = probe::exchange(*w, *server, {SERVER_NAME}, [](size_t index, const auto& request, auto& srv) {
        if (index != 0) return;
        srv.send_to(request.from, packet(2));
        // Two more replies, each within a second of the one before.
        for (int i = 0; i < 2; ++i) {
            // The receive call serves as the pause and checks for a retransmission as well. A
            // request taken here does not reach x.requests, so it has to be reported on the spot.
            if (auto extra = srv.receive(600ms)) ADD_FAILURE() << "unexpected retransmission";
            srv.send_to(request.from, packet(2));
        }
    });
    ASSERT_EQ(x.run.status, 0) << support::describe(x.run);
    EXPECT_EQ(x.requests.size(), 1u);
    auto out = probe::lines(x.run.out);
    EXPECT_EQ(out.size(), 5u) << x.run.out;
}

// Each row ends with status 1 and one message, on standard output or standard error as the row
// says. Standard output always starts with the version line, so out_tail holds what comes after
// it.
TEST_F(ProbeTest, FailuresOnTheClientHost) {
    struct failure {
        const char* name;
        std::vector<std::string> args;
        std::string hosts;  // empty: the default
        std::string out_tail, err;
    } cases[] = {
        {"server name that does not resolve", {"nowhere"}, "", "", "nowhere: unknown host\n"},
        {"own name that does not resolve", {SERVER_NAME}, "10.77.0.2 boot-server\n", "Can not get my IP address\n", ""},
        {"no interface towards the server", {"-h", "192.168.1.1"}, "", "No interface for 192.168.1.1\n", ""},
        {"template that cannot be opened", {SERVER_NAME, "/nonexistent/template"}, "", "",
         "/nonexistent/template: No such file or directory\n"},
        {"template that cannot be read", {SERVER_NAME, "/etc"}, "", "", "/etc: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each row, because the hosts file is written when the world is
        // constructed. The second row leaves out the client's own name, while the server's name
        // still resolves.
        probe::world here(c.hosts.empty() ? probe::world::default_hosts() : c.hosts);
        auto r = support::run(here.client(c.args));
        EXPECT_EQ(r.status, 1) << support::describe(r);
        EXPECT_EQ(r.out, VERSION_LINE + "\n" + c.out_tail);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(ProbeTest, ServerNameStartingWithADigitIsNotLookedUp) {
    auto r = support::run(w->client({"1.2.3.999"}));
    EXPECT_EQ(r.status, 1) << support::describe(r);
    auto out = probe::lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    // The 35 characters stop just before the closing bracket. The system's reason after "sendto
    // server: " is likewise left unchecked.
    EXPECT_EQ(out[1].substr(0, 35), "Sending to 255.255.255.255 (request");
    EXPECT_EQ(r.err.substr(0, 15), "sendto server: ");
}

TEST_F(ProbeTest, MissingServiceEntriesFallBackToTheBootpPorts) {
    // This services file knows neither bootps nor bootpc, so both lookups fail and each prints its
    // own warning. The new world has its own server host, which needs a responder of its own.
    probe::world here(probe::world::default_hosts(), "echo 7/udp\n");
    support::udp_responder srv(here.hosts.b, SERVER_ADDRESS, 67);
    auto x = probe::exchange(here, srv, {SERVER_NAME}, answer_once);
    probe::drop_late_reply_retransmissions(x);
    EXPECT_EQ(x.run.status, 0) << support::describe(x.run);
    EXPECT_EQ(x.run.err,
              "udp/bootps: unknown service -- using port 67\nudp/bootpc: unknown service -- using port 68\n");
    ASSERT_EQ(x.requests.size(), 1u);
    // The reply was received and the source port is 68, so both default ports were really used.
    EXPECT_EQ(ntohs(x.requests[0].from.sin_port), 68);
}

// Port 68 is a privileged port, so the bind fails for an ordinary user id. This job is built by
// hand instead of with client(), and so has no in_child hook.
TEST_F(ProbeTest, WithoutPrivilegeTheClientPortCannotBeBound) {
    support::program_copy dorvish(support::program_path("dorvish"));
    support::run_spec job;
    job.path = dorvish.path;
    job.argv = {"dorvish", SERVER_ADDRESS};
    job.ruid = job.euid = 65534;
    job.rgid = job.egid = 65534;
    job.groups = std::vector<gid_t>{};
    support::run_result r;
    {
        // The test process itself enters the client's network namespace, and the job started in
        // this block inherits it. The block ends before the checks so that the test leaves the
        // namespace again.
        support::netns_enter client(w->hosts.a);
        r = support::run(job);
    }
    EXPECT_EQ(r.status, 1) << support::describe(r);
    EXPECT_EQ(r.out, VERSION_LINE + "\n");
    EXPECT_EQ(r.err, "bind BOOTPC port: Permission denied\nYou need to run this as root\n");
}

// The sanitizer build's leak checker cannot run under a tracer; a traced
// probe runs without it.
std::vector<std::string> environment_for_tracing() {
    std::vector<std::string> env;
    // Exactly one ASAN_OPTIONS entry is added at the end. An existing one is kept and extended:
    // ASAN_OPTIONS=abort_on_error=1 becomes ASAN_OPTIONS=abort_on_error=1:detect_leaks=0, where
    // the later setting wins.
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = entry + ":detect_leaks=0";
        else
            env.push_back(entry);
    }
    env.push_back(asan);
    return env;
}

// System calls that fail on a working host, made to fail by strace's fault
// injection: each failure is reported in its own words and ends the run.
TEST_F(ProbeTest, FailingSystemCallsEndTheRun) {
    // inject is strace's own syntax: system call names, the error to return and, with when=1, just
    // the first call. err is the whole of standard error.
    struct failure {
        const char* inject;
        std::string err;
    } cases[] = {
        {"uname:error=EFAULT", "dorvish: can't get hostname\n"},
        {"socket:error=EMFILE:when=1", "socket: Too many open files\n"},
        {"sendto:error=ENETUNREACH", "sendto server: Network is unreachable\n"},
        {"select,pselect6:error=EINTR", "select: Interrupted system call\nno response from boot-server\n"},
        // Root that cannot be given up, or a probe that cannot be narrowed,
        // goes no further.
        {"setresuid,setresuid32:error=EPERM", "setresuid: Operation not permitted\n"},
        {"prctl:error=EINVAL", "prctl PR_SET_NO_NEW_PRIVS: Invalid argument\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inject);
        support::run_spec job = w->client({SERVER_NAME});
        // Seven words go in front, ending with the probe's path, and job.path must still be the
        // probe's here. The old argv[0] moves to index 7 and is erased below, which leaves strace,
        // its options, the path and the server name.
        job.argv.insert(job.argv.begin(),
                         {"strace", "-qq", "-o", "/dev/null", "-e", std::string("inject=") + c.inject, job.path});
        job.argv.erase(job.argv.begin() + 7);  // the probe's own argv[0]; strace passes its path
        job.path = "/usr/bin/strace";
        job.env = environment_for_tracing();
        // The in_child hook from client() still applies, so strace and the probe under it both run
        // on the client host. strace passes on the probe's exit status, and its own trace goes to
        // /dev/null, so it does not mix with standard error.
        auto r = support::run(job);
        EXPECT_EQ(r.status, 1) << support::describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.substr(0, VERSION_LINE.size() + 1), VERSION_LINE + "\n");
    }
}

// Argument errors end the run before any socket is made, so they need no
// test hosts.
TEST(ProbeArguments, UsageErrors) {
    // The usage text goes to standard output. A missing server name gets a line of its own before
    // it; an unknown option, a lone dash or an option without its value gets the usage line alone.
    struct row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{}, VERSION_LINE + "\nmissing server name.\n" + USAGE + "\n"},
        {{"-x", "server"}, VERSION_LINE + "\n" + USAGE + "\n"},
        {{"-", "server"}, VERSION_LINE + "\n" + USAGE + "\n"},
        {{"-f"}, VERSION_LINE + "\n" + USAGE + "\n"},
        {{"-h", "-m"}, VERSION_LINE + "\n" + USAGE + "\n"},
        {{"-h"}, VERSION_LINE + "\nmissing server name.\n" + USAGE + "\n"},
    };
    for (const auto& r : rows) {
        auto result = support::run_program("dorvish", r.args);
        EXPECT_EQ(result.status, 1) << support::describe(result);
        EXPECT_EQ(result.out, r.out) << support::describe(result);
        EXPECT_EQ(result.err, "");
    }
}

TEST(ProbeArguments, VersionLineNamesTheLastPathComponent) {
    support::run_spec job;
    job.path = support::program_path("dorvish");
    // argv[0] differs from the path that is run, which shows that the printed name comes from
    // argv[0], after its last slash. With no arguments the run ends at the missing server name, so
    // no test hosts are needed.
    job.argv = {"/usr/local/sbin/probe"};
    auto r = support::run(job);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "probe: version 1.0.0\nmissing server name.\n" + USAGE + "\n");
}

}  // namespace
