// The daemon's real timers: the idle check every 30 seconds and the
// invitations' 60-second lifetime.  Slow: each case takes one to three
// minutes, and ctest runs them side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>

#include <cstdlib>

#include <chrono>
#include <thread>

#include "support/files.h"
#include "tests/rallon/harness.h"

namespace {

using namespace rallon;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

void sleep_until_offset(clock_type::time_point t0, std::chrono::seconds offset) {
    std::this_thread::sleep_until(t0 + offset);
}

TEST(RallonTimers, WithoutADatagramTheDaemonEndsAtItsFirstTick) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    auto t0 = clock_type::now();
    s.start();
    auto r = s.wait_exit(60s);
    ASSERT_TRUE(r) << "still running after 60 s";
    double elapsed = seconds_since(t0);
    EXPECT_EQ(r->status, 0);
    EXPECT_GT(elapsed, 28.0);
    EXPECT_LT(elapsed, 50.0);
    EXPECT_TRUE(s.log->lines().empty()) << s.log->dump();
}

TEST(RallonTimers, AfterItsLastDatagramTheDaemonEndsTwoToTwoAndAHalfMinutesLater) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start();
    // Datagrams within the first minute keep it alive past its first ticks.
    for (int i = 0; i < 3; ++i) {
        auto reply = s.exchange(rtest::make_request({.type = LOOK_UP}));
        ASSERT_TRUE(reply);
        if (i < 2) std::this_thread::sleep_for(20s);
    }
    auto last = clock_type::now();
    EXPECT_FALSE(s.wait_exit(115s)) << "ended within 115 s of its last datagram";
    auto r = s.wait_exit(60s);
    ASSERT_TRUE(r) << "still running 175 s after its last datagram";
    double elapsed = seconds_since(last);
    EXPECT_EQ(r->status, 0);
    EXPECT_GE(elapsed, 118.0);
    EXPECT_LE(elapsed, 165.0);
    EXPECT_TRUE(s.log->lines().empty()) << s.log->dump();
}

TEST(RallonTimers, AnEntryUntouchedForMoreThanSixtySecondsIsSwept) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start({.args = {"-d"}});
    rtest::bytes kept = rtest::make_request({.type = LEAVE_INVITE, .pid = 1, .l_user = "bob", .r_user = "alice"});
    rtest::bytes dropped = rtest::make_request({.type = LEAVE_INVITE, .pid = 2, .l_user = "carol", .r_user = "dave"});
    auto t0 = clock_type::now();
    ASSERT_TRUE(s.exchange(kept));
    ASSERT_TRUE(s.exchange(dropped));

    sleep_until_offset(t0, 40s);
    auto refreshed = s.exchange(kept);  // found again: its stamp is renewed
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->id(), 1u);

    sleep_until_offset(t0, 55s);
    auto early = s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "dave", .r_user = "carol"}));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->answer(), SUCCESS) << "an entry 55 s old is still there";

    sleep_until_offset(t0, 66s);
    auto late = s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "dave", .r_user = "carol"}));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->answer(), NOT_HERE);
    auto still = s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "alice", .r_user = "bob"}));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->answer(), SUCCESS);
    EXPECT_EQ(still->id(), 1u);
    EXPECT_NE(s.debug_log().find("deleting expired entry: LEAVE_INVITE: id 2, l_user carol, r_user dave, r_tty \n"
                                 "deleteit: LEAVE_INVITE: id 2, l_user carol, r_user dave, r_tty \n"
                                 "find_match: LOOK_UP: id 0, l_user dave, r_user carol, r_tty \n"),
              std::string::npos)
        << s.debug_log();
}

TEST(RallonTimers, AHangingAnnouncementDoesNotKeepTheDaemonAlive) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    support::write_login_records({{.user = "alice", .line = term.line}});
    // Output stopped: the banner's write never ends.
    ASSERT_EQ(tcflow(term.slave, TCOOFF), 0);
    s.start();
    int sock = s.default_client();
    auto last = clock_type::now();
    ASSERT_TRUE(s.send(sock, rtest::make_request({.type = ANNOUNCE, .r_user = "alice"})));
    pid_t child = s.announcing_child();
    ASSERT_GT(child, 0);
    auto r = s.wait_exit(175s);
    double elapsed = seconds_since(last);
    // The announcing child outlives the daemon; it is ours to end.
    kill(child, SIGKILL);
    ASSERT_TRUE(r) << "the daemon still waits 175 s after its last datagram";
    EXPECT_EQ(r->status, 0);
    EXPECT_GE(elapsed, 118.0);
    EXPECT_LE(elapsed, 165.0);
    EXPECT_FALSE(s.receive(sock, 100ms)) << "no answer was ever sent";
    tcflow(term.slave, TCOON);
}

}  // namespace
