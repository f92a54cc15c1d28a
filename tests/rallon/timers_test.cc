// The daemon's timers: the idle check every tick, the invitations' lifetime
// and the idle exit.  The behaviours are checked on the build with short
// timers, in seconds; one case runs the program as configured on its real
// clocks (some three and a half minutes with the default timers).
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "rallon/harness.h"
#include "support/files.h"

namespace {

using namespace rallon;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using rtest::daemon_build;

// How late a busy machine may deliver a datagram or a tick.  The daemon's
// clock counts whole seconds, so an entry stamped at second t is found by a
// search at t + lifetime and swept by one from t + lifetime + 1: a search
// made lifetime - 1 - slack after the entry was stored is sure to find it,
// one made lifetime + 1 + slack after it is sure to sweep it.
constexpr std::chrono::seconds slack{2};

// The short timers leave room for that: a refresh between the two searches
// that both come within the entry's lifetime of it, and no pause in which
// the daemon could go idle.
static_assert(std::chrono::seconds(RALLON_SHORT_INVITE_LIFETIME) >= 3s + 3 * slack);
static_assert(std::chrono::seconds(RALLON_SHORT_IDLE_LIMIT) > std::chrono::seconds(RALLON_SHORT_INVITE_LIFETIME));
static_assert(std::chrono::seconds(RALLON_SHORT_IDLE_TICK) > slack);

const daemon_build quick = rtest::short_timers_build();

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

double in_seconds(std::chrono::seconds s) { return static_cast<double>(s.count()); }

std::chrono::milliseconds until(clock_type::time_point t) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_type::now()), 0ms);
}

// The daemon ends with status 0 no sooner than its idle limit (less a
// second of its whole-second clock) and no later than one tick after that,
// counted from `last`, when its last datagram was answered.
void expect_idle_exit(rtest::sandbox& s, const daemon_build& build, clock_type::time_point last) {
    if (auto early = s.wait_exit(until(last + build.idle_limit - slack))) {
        ADD_FAILURE() << "ended " << seconds_since(last) << " s after its last datagram, idle limit "
                      << build.idle_limit.count() << " s";
        return;
    }
    auto r = s.wait_exit(until(last + build.idle_limit + 2 * build.idle_tick));
    double elapsed = seconds_since(last);
    ASSERT_TRUE(r) << "still running " << elapsed << " s after its last datagram";
    EXPECT_EQ(r->status, 0);
    EXPECT_LE(elapsed, in_seconds(build.idle_limit + build.idle_tick + slack));
    EXPECT_TRUE(s.log->lines().empty()) << s.log->dump();
}

TEST(RallonTimers, WithoutADatagramTheDaemonEndsAtItsFirstTick) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    auto t0 = clock_type::now();
    s.start({.program = quick.program});
    auto r = s.wait_exit(2 * quick.idle_tick + slack);
    ASSERT_TRUE(r) << "still running after two ticks";
    double elapsed = seconds_since(t0);
    EXPECT_EQ(r->status, 0);
    EXPECT_GT(elapsed, in_seconds(quick.idle_tick) - 0.5);
    EXPECT_LT(elapsed, in_seconds(quick.idle_tick + slack)) << "ended at a later tick";
    EXPECT_TRUE(s.log->lines().empty()) << s.log->dump();
}

TEST(RallonTimers, AfterItsLastDatagramTheDaemonEndsWithinATickOfItsIdleLimit) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start({.program = quick.program});
    // Datagrams nearly an idle limit apart in all, each well within it of the
    // one before, keep it alive past several ticks; the first alone would not.
    for (int i = 0; i < 3; ++i) {
        auto reply = s.exchange(rtest::make_request({.type = LOOK_UP}));
        ASSERT_TRUE(reply);
        if (i < 2) std::this_thread::sleep_for(quick.idle_limit / 2);
    }
    expect_idle_exit(s, quick, clock_type::now());
}

TEST(RallonTimers, AnEntryUntouchedForLongerThanItsLifetimeIsSwept) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start({.args = {"-d"}, .program = quick.program});
    rtest::bytes kept = rtest::make_request({.type = LEAVE_INVITE, .pid = 1, .l_user = "bob", .r_user = "alice"});
    rtest::bytes dropped = rtest::make_request({.type = LEAVE_INVITE, .pid = 2, .l_user = "carol", .r_user = "dave"});
    auto t0 = clock_type::now();
    ASSERT_TRUE(s.exchange(kept));
    ASSERT_TRUE(s.exchange(dropped));
    const auto last_sure_find = quick.invite_lifetime - 1s - slack;
    const auto first_sure_sweep = quick.invite_lifetime + 1s + slack;

    std::this_thread::sleep_until(t0 + first_sure_sweep - last_sure_find);
    auto refreshed = s.exchange(kept);  // found again: its stamp is renewed
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->id(), 1u);

    std::this_thread::sleep_until(t0 + last_sure_find);
    auto early = s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "dave", .r_user = "carol"}));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->answer(), SUCCESS) << "an entry within its lifetime is still there";

    std::this_thread::sleep_until(t0 + first_sure_sweep);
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
    s.start({.program = quick.program});
    int sock = s.default_client();
    auto last = clock_type::now();
    ASSERT_TRUE(s.send(sock, rtest::make_request({.type = ANNOUNCE, .r_user = "alice"})));
    pid_t child = s.announcing_child();
    ASSERT_GT(child, 0);
    expect_idle_exit(s, quick, last);
    // The announcing child outlives the daemon; it is ours to end.
    kill(child, SIGKILL);
    EXPECT_FALSE(s.receive(sock, 100ms)) << "no answer was ever sent";
    tcflow(term.slave, TCOON);
}

// The program as configured, on its real clocks: an entry is still found at
// the end of its lifetime and swept just after it, and the daemon ends an
// idle limit after its last datagram.
TEST(RallonConfiguredTimers, SweepAfterTheLifetimeAndExitAfterTheIdleLimit) {
    REQUIRE_ROOT();
    const daemon_build configured = rtest::configured_build();
    if (configured.invite_lifetime + 1s + slack >= configured.idle_limit - 1s - slack)
        GTEST_SKIP() << "this build's daemon goes idle before its invitations expire";
    rtest::sandbox s;
    s.start({.args = {"-d"}});
    rtest::bytes invite = rtest::make_request({.type = LEAVE_INVITE, .pid = 2, .l_user = "carol", .r_user = "dave"});
    rtest::bytes look_up = rtest::make_request({.type = LOOK_UP, .l_user = "dave", .r_user = "carol"});
    auto t0 = clock_type::now();
    ASSERT_TRUE(s.exchange(invite));

    std::this_thread::sleep_until(t0 + configured.invite_lifetime - 1s - slack);
    auto early = s.exchange(look_up);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->answer(), SUCCESS) << "an entry within its lifetime is still there";

    std::this_thread::sleep_until(t0 + configured.invite_lifetime + 1s + slack);
    auto late = s.exchange(look_up);
    ASSERT_TRUE(late);
    auto last = clock_type::now();
    EXPECT_EQ(late->answer(), NOT_HERE);
    EXPECT_NE(s.debug_log().find("deleting expired entry: LEAVE_INVITE: id 1, l_user carol, r_user dave"),
              std::string::npos)
        << s.debug_log();
    expect_idle_exit(s, configured, last);
}

}  // namespace
