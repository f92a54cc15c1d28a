// Real talk calls that take real time: a callee who answers only the second
// ring, and a second call after the daemon has gone away idle and inetd has
// to start it again.
#include <gtest/gtest.h>

#include <chrono>

#include "peers_call.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* netkit_talk = "/usr/bin/netkit-ntalk";

struct call_setup {
    peers::talk_host host{netkit_talk};
    peers::terminal a = host.login(peers::alice);
    peers::terminal b = host.login(peers::bob);
};

TEST(RealPeersSlow, AnUnansweredCallRingsAgainAndIsThenAnswered) {
    REQUIRE_ROOT();
    peers::require_tools(netkit_talk);
    if (HasFatalFailure()) return;
    call_setup s;
    peers::start(s.host, peers::super_server::inetd);
    if (HasFatalFailure()) return;
    peers::call_and_answer(s.host, s.a, s.b, 2);
}

TEST(RealPeersSlow, InetdStartsAFreshDaemonAfterTheIdleExit) {
    REQUIRE_ROOT();
    peers::require_tools(netkit_talk);
    if (HasFatalFailure()) return;
    call_setup s;
    peers::start(s.host, peers::super_server::inetd);
    if (HasFatalFailure()) return;
    peers::call_and_answer(s.host, s.a, s.b);
    if (HasFatalFailure()) return;

    // Two minutes without a datagram (checked every 30 seconds): the daemon
    // ends by itself, with status 0, and inetd takes the socket back.
    auto& inetd = *s.host.super_server;
    bool ended = support::wait_until(
        [&] {
            inetd.drain();
            return inetd.err.find("reaped") != std::string::npos;
        },
        200s);
    ASSERT_TRUE(ended) << s.host.diagnostics();
    EXPECT_NE(inetd.err.find("reaped, status 0"), std::string::npos) << s.host.diagnostics();

    peers::call_and_answer(s.host, s.a, s.b);
    inetd.drain();
    size_t starts = 0;
    for (size_t at = inetd.err.find("execv "); at != std::string::npos; at = inetd.err.find("execv ", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << s.host.diagnostics();
}

}  // namespace
