/*
 * Fills a private /dev for a mount sandbox and wraps pseudo-terminal pairs for the tests.
 * private_dev() comes first when a test wants its own terminals, because open_pty() then allocates
 * from the new devpts instance. A pty owns both descriptors: reads go through the master with
 * poll, while mode, owner and access time are changed through the slave's path. Failures of system
 * calls during setup or attribute changes throw with errno's text.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/mount_sandbox.h"

namespace support {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("pty: " + what + ": " + strerror(errno));
}

struct device_node {
    const char* name;
    unsigned major, minor;
    mode_t mode;
};

constexpr std::array<device_node, 6> devices{{
    {"null", 1, 3, 0666},
    {"zero", 1, 5, 0666},
    {"full", 1, 7, 0666},
    {"random", 1, 8, 0666},
    {"urandom", 1, 9, 0666},
    {"tty", 5, 0, 0666},
}};

using clock = std::chrono::steady_clock;

// Never negative, because poll would take that as waiting forever. Less than a whole millisecond
// counts as 0.
int ms_left(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One read of whatever the master holds; false when nothing came in time.
bool read_some(int master, std::string& into, int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

void private_dev(mount_sandbox& sb) {
    // Where mknod is not allowed (a container's device rules), the real
    // nodes are bound in instead; keep a handle on them before /dev is covered.
    std::vector<int> originals;
    // O_PATH gives a handle without opening the device itself. A node that is missing leaves -1
    // here and matters only if mknod fails too.
    for (const auto& d : devices)
        originals.push_back(open((std::string("/dev/") + d.name).c_str(), O_PATH | O_CLOEXEC));
    sb.tmpfs("/dev", "mode=0755");
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        std::string path = std::string("/dev/") + d.name;
        // The umask may strip bits from mknod's mode, so chmod sets them again.
        bool made = mknod(path.c_str(), S_IFCHR | d.mode, makedev(d.major, d.minor)) == 0 &&
                    chmod(path.c_str(), d.mode) == 0;
        if (!made && originals[i] >= 0) {
            // A node may exist already if only the chmod failed. The bind mount needs an existing
            // target, hence the empty file.
            unlink(path.c_str());
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
            // This path still leads to the original node, although the tmpfs now hides its name.
            std::string from = "/proc/self/fd/" + std::to_string(originals[i]);
            made = mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
        }
        if (originals[i] >= 0) close(originals[i]);
        if (!made) fail("device node " + path);
    }
    const std::array<std::pair<const char*, const char*>, 5> links{{
        {"/proc/self/fd", "/dev/fd"},
        {"/proc/self/fd/0", "/dev/stdin"},
        {"/proc/self/fd/1", "/dev/stdout"},
        {"/proc/self/fd/2", "/dev/stderr"},
        {"pts/ptmx", "/dev/ptmx"},
    }};
    for (const auto& [target, name] : links)
        if (symlink(target, name) != 0) fail(std::string("symlink ") + name);
    // Until this mount, /dev/ptmx is a dangling link, which symlink permits.
    sb.devpts("/dev/pts");
}

pty open_pty(bool raw) {
    pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0) fail("posix_openpt");
    if (grantpt(p.master) != 0 || unlockpt(p.master) != 0) fail("unlockpt");
    char name[64];
    if (ptsname_r(p.master, name, sizeof name) != 0) fail("ptsname_r");
    p.path = name;
    // The prefix is checked because the next step cuts five characters: "/dev/pts/3" becomes the
    // line "pts/3".
    if (p.path.rfind("/dev/", 0) != 0) throw std::runtime_error("pty: odd slave name " + p.path);
    p.line = p.path.substr(5);
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0) fail("open " + p.path);
    if (raw) {
        termios t;
        if (tcgetattr(p.slave, &t) != 0) fail("tcgetattr");
        cfmakeraw(&t);
        if (tcsetattr(p.slave, TCSANOW, &t) != 0) fail("tcsetattr");
    }
    return p;
}

// The old descriptors are closed first and o's are set to -1, so each one is closed once. The
// self-check stops a move onto itself from closing its own pair.
pty& pty::operator=(pty&& o) noexcept {
    if (this != &o) {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        master = o.master;
        slave = o.slave;
        line = std::move(o.line);
        path = std::move(o.path);
        o.master = o.slave = -1;
    }
    return *this;
}

pty::~pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

std::string pty::read(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet) {
    std::string got;
    if (!read_some(master, got, static_cast<int>(timeout.count()))) return got;
    // Each arrival restarts the quiet period, so steady output can keep this going well past
    // timeout, which limits only the wait for the first byte.
    while (read_some(master, got, static_cast<int>(quiet.count()))) {
    }
    return got;
}

// Text already in got counts, so a match from an earlier read returns at once. Bytes that arrive
// along with the match stay in got.
bool pty::read_until(std::string& got, std::string_view want, std::chrono::milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    while (got.find(want) == std::string::npos) {
        int left = ms_left(deadline);
        if (left == 0) return false;
        read_some(master, got, left);
    }
    return true;
}

void pty::allow_messages(bool on) const {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) fail("stat " + path);
    // The mask drops the file type: 020620 with messages turned off becomes 0600.
    set_mode(on ? (st.st_mode | S_IWGRP) & 07777 : (st.st_mode & ~S_IWGRP) & 07777);
}

void pty::set_mode(mode_t mode) const {
    if (chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

void pty::set_owner(uid_t uid, gid_t gid) const {
    if (chown(path.c_str(), uid, gid) != 0) fail("chown " + path);
}

void pty::set_access_time(time_t when) const {
    // The first entry is the access time; UTIME_OMIT in the second leaves the modification time
    // alone.
    timespec times[2] = {{when, 0}, {0, UTIME_OMIT}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("utimensat " + path);
}

}  // namespace support
