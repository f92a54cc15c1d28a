/*
 * Drives two tmux panes through one whole talk call and checks what appears on each screen. A call
 * clears both panes, types the caller's command, waits for the banners, types back the command
 * read from the banner, sends words both ways and hangs up. Each step relies on the one before it,
 * and both shells must be back at their prompts before the same panes can carry another call. The
 * helpers keep no state of their own between calls.
 */
#include "rallon/peers_call.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace peers {

namespace {

using namespace std::chrono_literals;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The end of what a pane's program wrote, control bytes shown as \xNN.
std::string visible_output(support::tmux_server& tmux, const std::string& pane) {
    std::string raw = tmux.output(pane), text;
    if (raw.size() > 3000) raw.erase(0, raw.size() - 3000);
    // The byte is taken as unsigned so that one above 0x7f prints as two hex digits; a signed char
    // would be widened to a negative int and print as eight.
    for (unsigned char c : raw) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        text += c == '\n' || (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return text;
}

}  // namespace

void require_tools(const char* client) {
    // ASSERT_EQ leaves only this function, at the first tool that is missing, so a test body that
    // calls it has to check HasFatalFailure() before going on.
    for (const char* tool : {client, "/usr/sbin/inetd", "/usr/bin/systemd-socket-activate", "/usr/bin/tmux",
                             "/usr/bin/setpriv"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: scripts/test.sh installs it";
}

void start(talk_host& host, super_server super) {
    switch (super) {
    case super_server::inetd: host.start_inetd(); break;
    case super_server::shipped_inetd: host.start_shipped_inetd(); break;
    case super_server::socket_activate: host.start_socket_activate(); break;
    }
    // A started process need not have its socket bound yet, and a call typed too early could find
    // nobody on the port.
    ASSERT_TRUE(host.service_listening()) << host.diagnostics();
}

std::string suggested_command(const std::string& screen) {
    const std::string prefix = "talk: respond with:  ";
    size_t at = screen.find(prefix);
    if (at == std::string::npos) return "";
    size_t end = screen.find('\n', at);
    // With the 21-character prefix at 100 and the newline at 140, this takes 19 characters from
    // 121: "talk alice@talkhost". Without a newline, npos as the length takes the rest of the
    // screen.
    std::string cmd = screen.substr(at + prefix.size(), end == std::string::npos ? end : end - at - prefix.size());
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    return cmd;
}

bool back_at_prompt(support::tmux_server& tmux, const terminal& t) {
    return support::wait_until(
        [&] {
            // The stored prompt lacks the space that ends PS1, so the comparison below needs
            // screen text without trailing spaces.
            std::string screen = tmux.screen(t.pane);
            while (!screen.empty() && screen.back() == '\n') screen.pop_back();
            // The line may begin with a "^C" that the terminal echoed to
            // the shell, when the other side hung up first.
            return screen.size() >= t.prompt.size() &&
                   screen.compare(screen.size() - t.prompt.size(), t.prompt.size(), t.prompt) == 0;
        },
        20s);
}

void call_and_answer(talk_host& host, const terminal& a, const terminal& b, int rings) {
    call_and_answer({*host.tmux, host.caller_host(), host.callee_host(), [&] { return host.diagnostics(); }}, a, b,
                    rings);
}

void call_and_answer(const call_place& place, const terminal& a, const terminal& b, int rings) {
    auto& tmux = place.tmux;
    // GoogleTest evaluates streamed operands only when an assertion fails, so this captures the
    // screens as they are at the failure.
    auto screens = [&] {
        return "alice's screen:\n" + tmux.screen(a.pane) + "\nbob's screen:\n" + tmux.screen(b.pane) + "\n" +
               "alice's terminal output:\n" + visible_output(tmux, a.pane) + "\nbob's terminal output:\n" +
               visible_output(tmux, b.pane) + "\n" + place.diagnostics();
    };
    // Fresh screens, so that only this call's banners count.
    tmux.type(a.pane, "clear");
    tmux.type(b.pane, "clear");
    // A banner left from an earlier call would satisfy the count below and supply a stale command.
    ASSERT_TRUE(support::wait_until([&] { return tmux.screen(b.pane).find("Message from") == std::string::npos; },
                                    5s));

    tmux.type(a.pane, "talk bob@" + place.callee_host);
    const std::string header = "Message from Rallonix@" + place.callee_host + " at ";
    std::string banner;
    // The caller rings again every 30 seconds while nobody answers.
    bool rung = support::wait_until(
        [&] {
            banner = tmux.screen(b.pane);
            // Both parts are counted because a screen read while a banner is being written may
            // show its header but not yet its command.
            return count(banner, header) >= static_cast<size_t>(rings) &&
                   count(banner, "talk: respond with:") >= static_cast<size_t>(rings);
        },
        std::chrono::seconds(20 + 35 * (rings - 1)));
    // The limit is 20 s plus 35 s for each further ring: 55 s for two, a margin over the 30 s
    // between rings.
    ASSERT_TRUE(rung) << "expected " << rings << " banner(s)\n" << screens();
    EXPECT_NE(banner.find("talk: connection requested by alice@" + place.caller_host + "."), std::string::npos)
        << banner;
    std::string answer = suggested_command(banner);
    ASSERT_EQ(answer, "talk alice@" + place.caller_host) << banner;

    tmux.type(b.pane, answer);
    // From here on failures do not return, so control still reaches the C-c keys that end both
    // clients.
    EXPECT_TRUE(tmux.wait_for(b.pane, "[Connection established", 20s)) << screens();
    EXPECT_TRUE(tmux.wait_for(a.pane, "[Connection established", 20s)) << screens();

    // The two clients really are joined: what one types appears for the other.
    tmux.type(a.pane, "hello bob", false);
    EXPECT_TRUE(tmux.wait_for(b.pane, "hello bob", 10s)) << screens();
    tmux.type(b.pane, "hi alice", false);
    EXPECT_TRUE(tmux.wait_for(a.pane, "hi alice", 10s)) << screens();

    tmux.key(a.pane, "C-c");
    tmux.key(b.pane, "C-c");
    EXPECT_TRUE(back_at_prompt(tmux, a) && back_at_prompt(tmux, b)) << "the clients did not hang up\n" << screens();
}

}  // namespace peers
