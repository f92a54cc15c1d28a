// Real talk calls that take real time: a callee who answers only the second
// ring, and a second call after the daemon has gone away idle and inetd has
// to start it again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "rallon/daemon_builds.h"
#include "rallon/peers_call.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* netkit_talk = "/usr/bin/netkit-ntalk";

class RealPeersSlow : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT();
        peers::require_tools(netkit_talk);
    }
    // Alice and Bob at their terminals, the daemon (build/bin/rallon, or
    // another build of it) under inetd.
    void open_host(const std::string& daemon = {}) {
        host.emplace(netkit_talk, false, daemon);
        a = host->login(peers::alice);
        b = host->login(peers::bob);
        peers::start(*host, peers::super_server::inetd);
    }
    std::optional<peers::talk_host> host;
    peers::terminal a, b;
};

TEST_F(RealPeersSlow, AnUnansweredCallRingsAgainAndIsThenAnswered) {
    open_host();
    if (HasFatalFailure()) return;
    peers::call_and_answer(*host, a, b, 2);
}

TEST_F(RealPeersSlow, InetdStartsAFreshDaemonAfterTheIdleExit) {
    const rtest::daemon_build quick = rtest::short_timers_build();
    open_host(quick.program);
    if (HasFatalFailure()) return;
    peers::call_and_answer(*host, a, b);
    if (HasFatalFailure()) return;

    // An idle limit without a datagram (checked every tick): the daemon ends
    // by itself, with status 0, and inetd takes the socket back.
    auto& inetd = *host->super_server;
    bool ended = support::wait_until(
        [&] {
            inetd.drain();
            return inetd.err.find("reaped") != std::string::npos;
        },
        quick.idle_limit + 2 * quick.idle_tick + 10s);
    ASSERT_TRUE(ended) << host->diagnostics();
    EXPECT_NE(inetd.err.find("reaped, status 0"), std::string::npos) << host->diagnostics();

    peers::call_and_answer(*host, a, b);
    inetd.drain();
    size_t starts = 0;
    for (size_t at = inetd.err.find("execv "); at != std::string::npos; at = inetd.err.find("execv ", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << host->diagnostics();
}

}  // namespace
