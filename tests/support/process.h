// Running the real binaries: argv[0], arguments, environment, ids and stdin
// in; exit status, signal and both output streams out.  Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

namespace support {

// The absolute path of a program built into build/bin.
std::string program_path(const std::string& name);

// Copies a built program to path, mode 0755; throws std::runtime_error when
// it cannot.
void copy_program(const std::string& program, const std::string& path);

// A copy of a built program (a full path) in a fresh directory that every
// user may search, removed by the destructor.  A program run under another
// user's ids runs from such a copy: the build tree may lie where only its
// owner reaches it (a clone under /root).
struct program_copy {
    temp_dir dir;
    std::string path;
    explicit program_copy(const std::string& program);
};

struct run_spec {
    std::string path;                               // executable to run
    std::vector<std::string> argv;                  // argv[0] included; empty means {path}
    std::optional<std::vector<std::string>> env;    // nullopt inherits the test's environment
    std::string stdin_data;                         // fed through a pipe, then closed
    bool stdin_null = false;                        // stdin from /dev/null instead of a pipe

    // Ids the child takes before exec; unset fields are left alone.  Groups
    // are set first, then gids, then uids, so any combination works as root.
    std::optional<std::vector<gid_t>> groups;
    std::optional<gid_t> rgid, egid;
    std::optional<uid_t> ruid, euid;

    // Descriptors of the test handed to the child: {test's fd, child's fd}.
    // They are placed after stdin/stdout/stderr, so {sock, 0} and {sock, 1}
    // give the child a socket as both, as an inet super-server does.
    std::vector<std::pair<int, int>> fds;

    std::string cwd;                                // empty: the test's own
    std::chrono::milliseconds timeout{20000};
    // Runs in the child after the ids are set up and before exec, for
    // namespaces, descriptors or limits.  A false result fails the child (127).
    std::function<bool()> in_child;
};

struct run_result {
    int status = -1;        // exit status, or -1 when ended by a signal
    int signal = 0;         // the signal that ended it
    bool timed_out = false; // killed with SIGKILL after the timeout
    std::string out, err;
};

run_result run(const run_spec& spec);

// Shorthand: run a built program with the given arguments (argv[0] = name).
run_result run_program(const std::string& name, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds{20000});

// A process started in the background; stop() ends it (SIGTERM, then SIGKILL)
// and collects what it wrote.  The destructor stops it too.
struct background {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
    std::string out, err;
    int in_fd = -1;          // our end of the child's stdin while data is pending
    std::string in_data;
    size_t in_off = 0;
    run_result stop(std::chrono::milliseconds grace = std::chrono::milliseconds{2000});
    // Waits for the process to exit by itself, up to the timeout.
    std::optional<run_result> wait_exit(std::chrono::milliseconds timeout);
    // Feeds pending stdin and reads what stdout/stderr hold, without blocking.
    void drain();
    background() = default;
    background(background&& o) noexcept { *this = std::move(o); }
    background& operator=(background&& o) noexcept;
    background(const background&) = delete;
    ~background();
};

background start(const run_spec& spec);

// A readable description of a run for failure messages.
std::string describe(const run_result& r);

// Polls pred every 10 ms until it is true or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

bool is_root();

}  // namespace support

// Tests that need root (namespaces, privileged ports) skip visibly elsewhere.
#define REQUIRE_ROOT()                                                        \
    do {                                                                      \
        if (!::support::is_root())                                            \
            GTEST_SKIP() << "needs root (namespaces); runs in CI as root";   \
    } while (0)
