// Pseudo-terminals for programs that write to users' terminals.  Inside a
// mount sandbox, private_dev() puts a tmpfs over /dev with the usual
// character devices and a fresh devpts instance, so every terminal a test
// opens is its own: /dev/pts/N, named "pts/N" in login records.  The test
// holds the master side and reads there what a program wrote to the slave.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace support {

struct mount_sandbox;

// tmpfs over /dev holding null, zero, full, random, urandom and tty, the
// links fd, stdin, stdout and stderr, a new devpts instance at /dev/pts and
// /dev/ptmx as a link to pts/ptmx.
void private_dev(mount_sandbox& sb);

struct pty {
    int master = -1;
    int slave = -1;     // kept open so that the master never reads EOF
    std::string line;   // "pts/N", as a login record names it
    std::string path;   // "/dev/pts/N"

    pty() = default;
    pty(pty&& o) noexcept { *this = std::move(o); }
    pty& operator=(pty&& o) noexcept;
    pty(const pty&) = delete;
    ~pty();

    // Waits up to timeout for the first byte, then reads until nothing more
    // comes for `quiet`; returns what arrived (empty when nothing did).
    std::string read(std::chrono::milliseconds timeout = std::chrono::milliseconds{2000},
                     std::chrono::milliseconds quiet = std::chrono::milliseconds{100});
    // Reads until what arrived (kept in `got`) contains want, or the timeout.
    bool read_until(std::string& got, std::string_view want,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});

    // Messages on or off: the group-write bit (020) of the slave's mode.
    void allow_messages(bool on) const;
    void set_mode(mode_t mode) const;
    void set_owner(uid_t uid, gid_t gid) const;
    // Sets the slave's last access time (its modification time is kept).
    void set_access_time(time_t when) const;
};

// Opens a new pair through /dev/ptmx.  raw: the slave passes bytes through
// unchanged (no NL to CR NL), so the test reads exactly what was written.
pty open_pty(bool raw = true);

}  // namespace support
