// Real talk calls that take real time: a callee who answers only the second
// ring, and a second call after the daemon has gone away idle and inetd has
// to start it again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "peers_call.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* netkit_talk = "/usr/bin/netkit-ntalk";

// Alice and Bob at their terminals, the daemon under inetd.
class RealPeersSlow : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT();
        peers::require_tools(netkit_talk);
        if (HasFatalFailure()) return;
        host.emplace(netkit_talk);
        a = host->login(peers::alice);
        b = host->login(peers::bob);
        peers::start(*host, peers::super_server::inetd);
    }
    std::optional<peers::talk_host> host;
    peers::terminal a, b;
};

TEST_F(RealPeersSlow, AnUnansweredCallRingsAgainAndIsThenAnswered) {
    peers::call_and_answer(*host, a, b, 2);
}

TEST_F(RealPeersSlow, InetdStartsAFreshDaemonAfterTheIdleExit) {
    peers::call_and_answer(*host, a, b);
    if (HasFatalFailure()) return;

    // Two minutes without a datagram (checked every 30 seconds): the daemon
    // ends by itself, with status 0, and inetd takes the socket back.
    auto& inetd = *host->super_server;
    bool ended = support::wait_until(
        [&] {
            inetd.drain();
            return inetd.err.find("reaped") != std::string::npos;
        },
        200s);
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
