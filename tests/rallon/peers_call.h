// One talk call between the two users of a talk host, checked the way the
// users see it.  Failures are reported through GoogleTest assertions.
#pragma once

#include <functional>
#include <string>

#include "rallon/peers_host.h"

namespace peers {

enum class super_server { inetd, shipped_inetd, socket_activate };

// Checks that the tools of a call exist (fails the test when not).
void require_tools(const char* client);

// Starts the super-server on host and waits until it listens.
void start(talk_host& host, super_server super);

// Alice (on a) calls Bob (on b); Bob waits for rings banners, then types
// the command the banner suggests; both screens must show the connection
// and the words each types.  Then both hang up and are back at their shells.
void call_and_answer(talk_host& host, const terminal& a, const terminal& b, int rings = 1);

// The same call on any machine whose users sit at panes of tmux: the host
// names as the users call them, and what to show when the call fails.
struct call_place {
    support::tmux_server& tmux;
    std::string caller_host, callee_host;
    std::function<std::string()> diagnostics;
};
void call_and_answer(const call_place& place, const terminal& a, const terminal& b, int rings = 1);

// Waits until the shell's prompt is the last line on the terminal: the
// program that ran there has ended, and what is typed next goes to the
// shell, not to a talk client still on its way out.
bool back_at_prompt(support::tmux_server& tmux, const terminal& t);

// The command that a banner on screen tells the callee to type.
std::string suggested_command(const std::string& screen);

}  // namespace peers
