#include "support/tmux.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/files.h"

namespace support {

namespace {
constexpr const char* tmux_path = "/usr/bin/tmux";
// Every pane has a window of this size to itself.
constexpr const char* window_width = "200";
constexpr const char* window_height = "40";
}  // namespace

tmux_server::tmux_server(const std::string& socket_path, const std::vector<std::string>& env)
    : socket(socket_path), env_(env) {
    // -D keeps the server in the foreground as our child, so it is ours to stop.
    server = start({.path = tmux_path, .argv = {"tmux", "-D", "-f", "/dev/null", "-S", socket}, .env = env_,
                    .stdin_null = true});
    bool up = wait_until([&] { return run({.path = tmux_path, .argv = {"tmux", "-S", socket, "list-sessions"},
                                           .env = env_, .stdin_null = true, .timeout = std::chrono::seconds(5)})
                                          .err.find("no server") == std::string::npos &&
                                      access(socket.c_str(), F_OK) == 0; },
                         std::chrono::seconds(10));
    if (!up) throw std::runtime_error("tmux server did not come up at " + socket);
}

tmux_server::~tmux_server() {
    server.stop();
    unlink(socket.c_str());
    for (const auto& path : outputs_) unlink(path.c_str());
}

std::string tmux_server::output_path(const std::string& pane) const {
    return socket + "." + (pane.empty() ? pane : pane.substr(1)) + ".out";
}

std::string tmux_server::command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"tmux", "-S", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run({.path = tmux_path, .argv = argv, .env = env_, .stdin_null = true,
                  .timeout = std::chrono::seconds(10)});
    if (r.status != 0) {
        std::string cmd;
        for (const auto& a : args) cmd += " " + a;
        throw std::runtime_error("tmux" + cmd + ": " + describe(r));
    }
    return r.out;
}

std::string tmux_server::new_pane(const std::string& cmd) {
    std::string out;
    if (panes_++ == 0) {
        out = command({"new-session", "-d", "-s", "main", "-x", window_width, "-y", window_height, "-P", "-F",
                       "#{pane_id}", cmd});
        command({"set-option", "-g", "remain-on-exit", "on"});
    } else {
        // A window of its own, not a split: tmux hands a split pane's new
        // size to its terminal a quarter of a second late, and a program
        // started meanwhile gets a SIGWINCH in the middle of its work (a
        // talk client then reads the curses resize key as a typed byte).
        out = command({"new-window", "-d", "-t", "main", "-P", "-F", "#{pane_id}", cmd});
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    outputs_.push_back(output_path(out));
    // Only for failure messages; a pane whose command has ended already
    // has nothing more to show.
    try {
        command({"pipe-pane", "-o", "-t", out, "exec cat >>" + outputs_.back()});
    } catch (const std::runtime_error&) {
    }
    return out;
}

std::string tmux_server::output(const std::string& pane) { return read_file(output_path(pane)).value_or(""); }

std::string tmux_server::pane_tty(const std::string& pane) {
    std::string out = command({"display-message", "-p", "-t", pane, "#{pane_tty}"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

pid_t tmux_server::pane_pid(const std::string& pane) {
    return static_cast<pid_t>(std::stol(command({"display-message", "-p", "-t", pane, "#{pane_pid}"})));
}

void tmux_server::type(const std::string& pane, const std::string& text, bool enter) {
    command({"send-keys", "-t", pane, "-l", text});
    if (enter) key(pane, "Enter");
}

void tmux_server::key(const std::string& pane, const std::string& name) { command({"send-keys", "-t", pane, name}); }

std::string tmux_server::screen(const std::string& pane) { return command({"capture-pane", "-p", "-t", pane}); }

bool tmux_server::wait_for(const std::string& pane, std::string_view text, std::chrono::milliseconds timeout,
                           std::string* last) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string s = screen(pane);
        bool found = s.find(text) != std::string::npos;
        if (last) *last = s;
        if (found) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace support
