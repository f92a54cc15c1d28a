// Terminal programs driven the way a person drives them: a tmux server of
// the test's own (private socket, in the foreground, stopped by pid), panes
// that run commands on pseudo-terminals, keys typed into them and their
// screens read back.  Needs tmux; the server sees the namespaces the test
// process is in when it is started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace support {

struct tmux_server {
    // socket_path: a path of the test's own; env: the environment the server
    // and its panes start with.
    tmux_server(const std::string& socket_path, const std::vector<std::string>& env);
    ~tmux_server();  // ends the server (and so its panes) by pid
    tmux_server(const tmux_server&) = delete;
    tmux_server& operator=(const tmux_server&) = delete;

    // A new pane running command (through /bin/sh -c), alone in a window
    // of a fixed size that never changes under it; the first makes the
    // session.  Returns the pane id ("%0").  The pane stays, marked dead,
    // after its command ends.
    std::string new_pane(const std::string& command);
    std::string pane_tty(const std::string& pane);  // "/dev/pts/N"
    pid_t pane_pid(const std::string& pane);
    // Types text literally, then Enter when enter is true.
    void type(const std::string& pane, const std::string& text, bool enter = true);
    // Sends one key by tmux name ("C-c", "Enter").
    void key(const std::string& pane, const std::string& name);
    // The pane's screen as text, one line per row, trailing blanks trimmed.
    std::string screen(const std::string& pane);
    // Every byte the pane's program wrote to its terminal, escape sequences
    // and all (what a full-screen program cleared away is still here).
    std::string output(const std::string& pane);
    // Polls the screen until it contains text; the last screen read goes to
    // *last when given.
    bool wait_for(const std::string& pane, std::string_view text, std::chrono::milliseconds timeout,
                  std::string* last = nullptr);

    // Runs a tmux command against this server; throws when it fails.
    std::string command(const std::vector<std::string>& args);

    std::string socket;
    background server;

private:
    std::string output_path(const std::string& pane) const;
    std::vector<std::string> env_;
    std::vector<std::string> outputs_;
    int panes_ = 0;
};

}  // namespace support
