// Real talk calls through the daemon: a real inet super-server starts it,
// real talk clients call each other from their own terminals (tmux panes),
// the callee reads the banner and answers with the command it suggests, and
// both sides end up connected and talking.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "rallon/peers_call.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* netkit_talk = "/usr/bin/netkit-ntalk";
constexpr const char* inetutils_talk = "/usr/bin/inetutils-talk";

// Alice calls Bob, both running client as "talk", the daemon started by
// super.  With at_127_0_1_1 the host is named as on a stock Debian machine:
// the clients send to 127.0.1.1 and netkit's talk, on a socket connected
// to it, takes only replies that come from there.
void one_call(const char* client, peers::super_server super, bool at_127_0_1_1 = false) {
    peers::require_tools(client);
    if (testing::Test::HasFatalFailure()) return;
    peers::talk_host host(client);
    if (at_127_0_1_1) host.name_host_at_127_0_1_1();
    peers::terminal a = host.login(peers::alice);
    peers::terminal b = host.login(peers::bob);
    peers::start(host, super);
    if (testing::Test::HasFatalFailure()) return;
    if (at_127_0_1_1) {
        // The caller's datagrams come from 127.0.0.1, which the banner names
        // by its name, localhost, and so does the command it suggests.
        peers::call_and_answer({*host.tmux, "localhost", host.callee_host(), [&] { return host.diagnostics(); }}, a,
                               b);
    } else {
        peers::call_and_answer(host, a, b);
    }
    // A normal call leaves nothing in the system log.
    for (const auto& l : host.log->lines())
        EXPECT_NE(l.tag, "rallon") << "unexpected daemon log line: " << l.message;
}

// Alice on host alpha calls Bob on host beta: her daemon keeps the
// invitation, his rings him, and his client looks her invitation up on her
// host.
void call_across_hosts(const char* client) {
    peers::require_tools(client);
    if (testing::Test::HasFatalFailure()) return;
    peers::talk_host host(client, true);
    peers::terminal a = host.login(peers::alice, true);
    peers::terminal b = host.login(peers::bob);
    peers::start(host, peers::super_server::inetd);
    if (testing::Test::HasFatalFailure()) return;
    peers::call_and_answer(host, a, b);
    for (const auto& l : host.log->lines())
        EXPECT_NE(l.tag, "rallon") << "unexpected daemon log line: " << l.message;
    // Both hosts' super-servers had to start their daemon.
    for (auto* server : {&*host.super_server, &*host.caller_super_server}) {
        server->drain();
        EXPECT_NE(server->err.find("execv " + host.daemon_path()), std::string::npos) << host.diagnostics();
    }
}

// The caller's client tells its user why a call cannot be made: Bob is not
// logged in, then he is but refuses messages.
void refused_calls(const char* client) {
    peers::require_tools(client);
    if (testing::Test::HasFatalFailure()) return;
    peers::talk_host host(client);
    peers::terminal a = host.login(peers::alice);
    peers::start(host, peers::super_server::inetd);
    if (testing::Test::HasFatalFailure()) return;
    auto& tmux = *host.tmux;
    const std::string call = "talk bob@" + host.callee_host();

    tmux.type(a.pane, call);
    EXPECT_TRUE(tmux.wait_for(a.pane, "[Your party is not logged on]", 20s)) << tmux.screen(a.pane)
                                                                             << host.diagnostics();
    tmux.key(a.pane, "C-c");
    ASSERT_TRUE(peers::back_at_prompt(*host.tmux, a)) << tmux.screen(a.pane);
    tmux.type(a.pane, "clear");

    peers::terminal b = host.login(peers::bob);
    ASSERT_EQ(chmod(b.tty.c_str(), 0600), 0);  // mesg n
    tmux.type(a.pane, call);
    EXPECT_TRUE(tmux.wait_for(a.pane, "[Your party is refusing messages]", 20s)) << tmux.screen(a.pane)
                                                                                 << host.diagnostics();
    EXPECT_EQ(tmux.screen(b.pane).find("Message from"), std::string::npos) << tmux.screen(b.pane);
    tmux.key(a.pane, "C-c");
    EXPECT_TRUE(peers::back_at_prompt(*host.tmux, a)) << tmux.screen(a.pane);
}

TEST(RealPeers, NetkitTalkCallUnderInetd) {
    REQUIRE_ROOT();
    one_call(netkit_talk, peers::super_server::inetd);
}

TEST(RealPeers, InetutilsTalkCallUnderInetd) {
    REQUIRE_ROOT();
    one_call(inetutils_talk, peers::super_server::inetd);
}

TEST(RealPeers, NetkitTalkCallUnderSystemdSocketActivate) {
    REQUIRE_ROOT();
    one_call(netkit_talk, peers::super_server::socket_activate);
}

TEST(RealPeers, InetutilsTalkCallUnderTheShippedInetdLine) {
    REQUIRE_ROOT();
    one_call(inetutils_talk, peers::super_server::shipped_inetd);
}

TEST(RealPeers, NetkitTalkCallOnAHostNamedAsOnADebianMachineUnderInetd) {
    REQUIRE_ROOT();
    one_call(netkit_talk, peers::super_server::inetd, true);
}

TEST(RealPeers, NetkitTalkCallOnAHostNamedAsOnADebianMachineUnderSystemdSocketActivate) {
    REQUIRE_ROOT();
    one_call(netkit_talk, peers::super_server::socket_activate, true);
}

TEST(RealPeers, NetkitTalkCallFromAnotherHost) {
    REQUIRE_ROOT();
    call_across_hosts(netkit_talk);
}

TEST(RealPeers, InetutilsTalkCallFromAnotherHost) {
    REQUIRE_ROOT();
    call_across_hosts(inetutils_talk);
}

TEST(RealPeers, NetkitTalkIsToldWhyACallCannotBeMade) {
    REQUIRE_ROOT();
    refused_calls(netkit_talk);
}

TEST(RealPeers, InetutilsTalkIsToldWhyACallCannotBeMade) {
    REQUIRE_ROOT();
    refused_calls(inetutils_talk);
}

}  // namespace
