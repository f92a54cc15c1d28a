// Real talk calls through the daemon: a real inet super-server starts it,
// real talk clients call each other from their own terminals (tmux panes),
// the callee reads the banner and answers with the command it suggests, and
// both sides end up connected and talking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "peers_host.h"

namespace {

using namespace std::chrono_literals;

enum class super_server { inetd, shipped_inetd, socket_activate };

constexpr const char* netkit_talk = "/usr/bin/netkit-ntalk";
constexpr const char* inetutils_talk = "/usr/bin/inetutils-talk";

// The command that the banner tells the callee to type.
std::string suggested_command(const std::string& screen) {
    const std::string prefix = "talk: respond with:  ";
    size_t at = screen.find(prefix);
    if (at == std::string::npos) return "";
    size_t end = screen.find('\n', at);
    std::string cmd = screen.substr(at + prefix.size(), end == std::string::npos ? end : end - at - prefix.size());
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    return cmd;
}

// Alice calls Bob, both running client as "talk", the daemon started by super.
void call_and_answer(const char* client, super_server super) {
    for (const char* tool : {client, "/usr/sbin/inetd", "/usr/bin/systemd-socket-activate", "/usr/bin/tmux"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: scripts/test.sh installs it";

    peers::talk_host host(client);
    peers::terminal a = host.login(peers::alice);
    peers::terminal b = host.login(peers::bob);
    switch (super) {
    case super_server::inetd: host.start_inetd(); break;
    case super_server::shipped_inetd: host.start_shipped_inetd(); break;
    case super_server::socket_activate: host.start_socket_activate(); break;
    }
    ASSERT_TRUE(host.service_listening()) << host.diagnostics();
    auto& tmux = *host.tmux;
    auto screens = [&] {
        return "alice's screen:\n" + tmux.screen(a.pane) + "\nbob's screen:\n" + tmux.screen(b.pane) + "\n" +
               host.diagnostics();
    };

    tmux.type(a.pane, std::string("talk bob@") + peers::host_name);
    std::string banner;
    ASSERT_TRUE(tmux.wait_for(b.pane, "talk: respond with:", 20s, &banner)) << screens();
    EXPECT_NE(banner.find(std::string("Message from Rallonix@") + peers::host_name + " at "), std::string::npos)
        << banner;
    EXPECT_NE(banner.find(std::string("talk: connection requested by alice@") + peers::host_name + "."),
              std::string::npos)
        << banner;
    std::string answer = suggested_command(banner);
    ASSERT_EQ(answer, std::string("talk alice@") + peers::host_name) << banner;

    tmux.type(b.pane, answer);
    EXPECT_TRUE(tmux.wait_for(b.pane, "[Connection established", 20s)) << screens();
    EXPECT_TRUE(tmux.wait_for(a.pane, "[Connection established", 20s)) << screens();

    // The two clients really are joined: what alice types appears for bob.
    tmux.type(a.pane, "hello bob", false);
    EXPECT_TRUE(tmux.wait_for(b.pane, "hello bob", 10s)) << screens();
    tmux.type(b.pane, "hi alice", false);
    EXPECT_TRUE(tmux.wait_for(a.pane, "hi alice", 10s)) << screens();

    // A normal call leaves nothing in the system log but the super-server's own lines.
    for (const auto& l : host.log->lines())
        EXPECT_NE(l.tag, "rallon") << "unexpected daemon log line: " << l.message;
}

TEST(RealPeers, NetkitTalkCallUnderInetd) {
    REQUIRE_ROOT();
    call_and_answer(netkit_talk, super_server::inetd);
}

TEST(RealPeers, InetutilsTalkCallUnderInetd) {
    REQUIRE_ROOT();
    call_and_answer(inetutils_talk, super_server::inetd);
}

TEST(RealPeers, NetkitTalkCallUnderSystemdSocketActivate) {
    REQUIRE_ROOT();
    call_and_answer(netkit_talk, super_server::socket_activate);
}

TEST(RealPeers, InetutilsTalkCallUnderTheShippedInetdLine) {
    REQUIRE_ROOT();
    call_and_answer(inetutils_talk, super_server::shipped_inetd);
}

}  // namespace
