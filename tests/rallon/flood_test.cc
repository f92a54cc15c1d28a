// A flood: 100,000 random datagrams with valid requests among them.  The
// daemon answers every valid one correctly, and its memory stays flat.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "rallon/harness.h"
#include "support/files.h"

namespace {

using namespace rallon;
using rtest::bytes;

// VmRSS and VmHWM of a process, in kB.
std::pair<long, long> memory_of(pid_t pid) {
    std::string status = support::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    auto field = [&](const char* name) {
        std::size_t at = status.find(name);
        return at == std::string::npos ? -1L : std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
    };
    return {field("VmRSS:"), field("VmHWM:")};
}

bytes random_datagram(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255), length(0, 200), shape(0, 999);
    int form = shape(rng);
    // Most are shaped to pass the early checks, so that the processing and
    // the table see garbage too.  One in a thousand is an invitation that
    // this host accepts, under random names: those are kept for a minute, as
    // every invitation is, and cost about 13 kB over the whole flood.
    std::size_t n = form < 400 ? rallon::TALK_REQUEST_SIZE : static_cast<std::size_t>(length(rng));
    bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(byte(rng));
    if (form < 600 && n > 0) b[0] = 1;
    if (form < 200 && n > 1) b[1] = static_cast<std::uint8_t>(byte(rng) % 4);
    if (form == 0) {
        b[1] = LEAVE_INVITE;
        b[12] = 127, b[13] = 0, b[14] = 0, b[15] = 1;
    }
    return b;
}

TEST(RallonFlood, RandomDatagramsNeitherStopTheDaemonNorGrowIt) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    support::write_login_records({{.user = "alice", .line = term.line}});
    // A sanitizer build's daemon would hold every freed block in quarantine
    // (the name look-ups allocate and free on every datagram), and clang 15
    // and later give it fake stack frames for use-after-return checks, kept
    // in large mappings whose pages are touched only as calls of each frame
    // size come (1.7 MB over this flood with clang 19, while the heap stays
    // flat): both would read as growth of the daemon.  Without them the
    // figure is the daemon's own, as in the other builds, which ignore the
    // setting.
    s.start({.env = {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                     "detect_stack_use_after_return=0"}});
    std::mt19937 rng(20261220);
    int flood = s.client("127.0.0.1");
    int checker = s.client("127.0.0.1");
    sockaddr_in daemon_addr{};
    daemon_addr.sin_family = AF_INET;
    daemon_addr.sin_port = htons(rtest::TALK_PORT);
    daemon_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    constexpr int total = 100000, batch = 100, warm_up = 5000;
    std::pair<long, long> before{-1, -1};
    int rounds = 0, sent = 0;
    for (; sent < total; ++rounds) {
        for (int i = 0; i < batch; ++i, ++sent) {
            bytes d = random_datagram(rng);
            sendto(flood, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&daemon_addr), sizeof daemon_addr);
        }
        // A valid call after every batch: its answer also says the batch
        // before it has been handled, so the socket never overflows.
        std::int32_t pid = 1000000 + rounds;
        auto leave = s.exchange(checker, rtest::make_request({.type = LEAVE_INVITE, .talk_port = 7000, .pid = pid,
                                                              .l_user = "zed", .r_user = "yan"}));
        ASSERT_TRUE(leave) << "no answer after " << sent << " random datagrams";
        ASSERT_EQ(leave->answer(), SUCCESS);
        auto found = s.exchange(checker, rtest::make_request({.type = LOOK_UP, .l_user = "yan", .r_user = "zed"}));
        ASSERT_TRUE(found);
        ASSERT_EQ(found->answer(), SUCCESS);
        ASSERT_EQ(found->id(), leave->id());
        ASSERT_EQ(found->raw[10] << 8 | found->raw[11], 7000);
        auto gone = s.exchange(checker, rtest::make_request({.type = DELETE, .id = leave->id()}));
        ASSERT_TRUE(gone);
        ASSERT_EQ(gone->answer(), SUCCESS);
        if (rounds % 100 == 0) {
            auto rung = s.exchange(checker, rtest::make_request({.type = ANNOUNCE, .id = 0xffffffffu,
                                                                 .pid = pid, .r_user = "alice"}));
            ASSERT_TRUE(rung);
            ASSERT_EQ(rung->answer(), SUCCESS);
            ASSERT_NE(term.read(), "");
        }
        if (sent == warm_up) before = memory_of(s.daemon_pid);
    }
    auto after = memory_of(s.daemon_pid);
    std::printf("daemon memory after %d datagrams: VmRSS %ld kB (was %ld), VmHWM %ld kB (was %ld)\n", total,
                after.first, before.first, after.second, before.second);
    ASSERT_GT(before.first, 0);
    EXPECT_LT(after.first - before.first, 256) << "VmRSS grew";
    EXPECT_LT(after.second - before.second, 256) << "VmHWM grew";
    EXPECT_FALSE(s.wait_exit(std::chrono::milliseconds(10))) << "the daemon ended";
}

}  // namespace
