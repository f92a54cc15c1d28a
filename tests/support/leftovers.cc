#include "support/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/files.h"

namespace support {

namespace {

// The test process's end of the link to its guardian.  A forked child of
// the test inherits it, and what it notes is the test's too.
int to_guardian = -1;
pid_t guardian = -1;

// Field 22 of /proc/PID/stat: when the process started, so that a pid the
// system has given to another process since is never killed.
unsigned long long start_time(pid_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    size_t at = stat->rfind(')');
    if (at == std::string::npos) return 0;
    // The fields after the command name start with field 3.
    for (int field = 2; field < 22; ++field) {
        at = stat->find(' ', at + 1);
        if (at == std::string::npos) return 0;
    }
    return strtoull(stat->c_str() + at + 1, nullptr, 10);
}

std::string link_of(const std::string& path) {
    char buf[64];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string command_of(pid_t pid) {
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm").value_or("?");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// Records are one datagram each: a letter (upper case to note, lower case
// to forget), what it names, and for a mount namespace its descriptor.
void send_record(char kind, const std::string& what, int fd = -1) {
    start_guardian();
    std::string record = kind + what;
    iovec iov{record.data(), record.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // The guardian reads until the test ends; a lost record only means a
    // leftover that stays, so a failed send is no reason to fail the test.
    ssize_t ignored = sendmsg(to_guardian, &msg, MSG_NOSIGNAL);
    (void)ignored;
}

std::string inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? std::to_string(st.st_ino) : std::string();
}

struct noted {
    std::set<std::string> netns;                       // names under /run/netns
    std::map<pid_t, unsigned long long> processes;     // pid, start time
    std::map<std::string, int> mount_namespaces;       // "mnt:[INODE]", a descriptor of it
    std::set<std::string> temp_dirs;
};

void apply(noted& n, std::string_view record, int fd) {
    if (record.empty()) return;
    std::string what(record.substr(1));
    switch (record[0]) {
    case 'N': n.netns.insert(what); break;
    case 'n': n.netns.erase(what); break;
    case 'P': {
        char* end;
        pid_t pid = static_cast<pid_t>(strtol(what.c_str(), &end, 10));
        n.processes[pid] = strtoull(end, nullptr, 10);
        break;
    }
    case 'p': n.processes.erase(static_cast<pid_t>(atol(what.c_str()))); break;
    case 'M':
        if (fd >= 0 && !n.mount_namespaces.emplace("mnt:[" + what + "]", fd).second) close(fd);
        fd = -1;
        break;
    case 'm': {
        auto it = n.mount_namespaces.find("mnt:[" + what + "]");
        if (it != n.mount_namespaces.end()) {
            close(it->second);
            n.mount_namespaces.erase(it);
        }
        break;
    }
    case 'D': n.temp_dirs.insert(what); break;
    case 'd': n.temp_dirs.erase(what); break;
    }
    if (fd >= 0) close(fd);
}

// Reads every pending record; false once the test's end of the link is closed.
bool receive(int sock, noted& n) {
    char buf[512];
    for (;;) {
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t len = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (len > 0) {
            int fd = -1;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(c), sizeof fd);
            apply(n, std::string_view(buf, static_cast<size_t>(len)), fd);
            continue;
        }
        if (len < 0 && errno == EINTR) continue;
        return len < 0 && errno == EAGAIN;
    }
}

// Ends every process in one of these network or mount namespaces; true
// when there was one.  Each is named on stderr once when report is set.
bool kill_processes_in(const std::set<std::string>& namespaces, std::set<pid_t>& ended, bool report) {
    bool found = false;
    DIR* d = opendir("/proc");
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        pid_t pid = static_cast<pid_t>(atol(e->d_name));
        if (pid == getpid()) continue;
        std::string dir = std::string("/proc/") + e->d_name;
        if (!namespaces.count(link_of(dir + "/ns/net")) && !namespaces.count(link_of(dir + "/ns/mnt"))) continue;
        found = true;
        if (ended.insert(pid).second && report) fprintf(stderr, "  process %d (%s)\n", pid, command_of(pid).c_str());
        kill(pid, SIGKILL);
    }
    closedir(d);
    return found;
}

void remove_leftovers(const noted& n, pid_t test) {
    if (n.netns.empty() && n.processes.empty() && n.mount_namespaces.empty() && n.temp_dirs.empty()) return;
    fprintf(stderr, "test process %d ended and left these behind; its guardian removes them:\n", test);
    std::set<pid_t> ended;
    for (auto [pid, started] : n.processes) {
        if (start_time(pid) != started) continue;
        fprintf(stderr, "  process %d (%s)\n", pid, command_of(pid).c_str());
        ended.insert(pid);
        kill(pid, SIGKILL);
    }
    // Whatever runs in the test's namespaces holds them: daemons that a
    // super-server started, the shells of terminals, a sandbox's children.
    // The names under /run/netns hold their namespaces until unmounted.
    std::set<std::string> namespaces;
    for (const auto& [name, fd] : n.mount_namespaces) namespaces.insert(name);
    for (const auto& name : n.netns) {
        struct stat st;
        if (stat(("/run/netns/" + name).c_str(), &st) == 0)
            namespaces.insert("net:[" + std::to_string(st.st_ino) + "]");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kill_processes_in(namespaces, ended, true) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // What `ip netns del` does.
    for (const auto& name : n.netns) {
        std::string path = "/run/netns/" + name;
        umount2(path.c_str(), MNT_DETACH);
        if (unlink(path.c_str()) == 0) fprintf(stderr, "  network namespace %s\n", name.c_str());
    }
    for (const auto& dir : n.temp_dirs) {
        if (!exists(dir)) continue;
        remove_tree(dir);
        fprintf(stderr, "  directory %s\n", dir.c_str());
    }
}

[[noreturn]] void guard(int sock, int test_pidfd, pid_t test) {
    setsid();
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Nothing of the test's may be held here (a namespace's descriptor keeps
    // the namespace), and the suite must not wait for its output on us but
    // for stderr, which carries the report.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != sock && fd != test_pidfd) close(fd);
    if (chdir("/") != 0) _exit(1);

    pid_t me = getpid();
    if (send(sock, &me, sizeof me, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof me)) _exit(1);
    noted n;
    for (bool ended = false; !ended;) {
        pollfd p[2] = {{sock, POLLIN, 0}, {test_pidfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        ended = (p[1].revents & POLLIN) != 0;
        ended = !receive(sock, n) || ended;
    }
    // Records sent just before the end are still queued.
    receive(sock, n);
    remove_leftovers(n, test);
    _exit(0);
}

}  // namespace

bool end_processes_in(const std::set<std::string>& namespaces) {
    std::set<pid_t> ended;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kill_processes_in(namespaces, ended, false)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void start_guardian() {
    if (to_guardian >= 0) return;
    int link[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0)
        throw std::runtime_error(std::string("leftovers: socketpair: ") + strerror(errno));
    // Started twice removed, in a session of its own: the suite's timeout
    // kills a test with its children, and the guardian must outlive it.
    pid_t test = getpid();
    pid_t middle = fork();
    if (middle < 0) throw std::runtime_error(std::string("leftovers: fork: ") + strerror(errno));
    if (middle == 0) {
        // Opened while the test waits for us, so it names the test for sure.
        int test_pidfd = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
        if (test_pidfd < 0) _exit(1);
        pid_t g = fork();
        if (g == 0) guard(link[1], test_pidfd, test);
        _exit(g < 0);
    }
    close(link[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pollfd p{link[0], POLLIN, 0};
    pid_t g = -1;
    if (status != 0 || poll(&p, 1, 10000) != 1 || recv(link[0], &g, sizeof g, 0) != static_cast<ssize_t>(sizeof g)) {
        close(link[0]);
        throw std::runtime_error("leftovers: the guardian did not start");
    }
    to_guardian = link[0];
    guardian = g;
}

pid_t guardian_pid() {
    start_guardian();
    return guardian;
}

void note_netns(const std::string& name) { send_record('N', name); }
void forget_netns(const std::string& name) { send_record('n', name); }

void note_process(pid_t pid) { send_record('P', std::to_string(pid) + " " + std::to_string(start_time(pid))); }
void forget_process(pid_t pid) { send_record('p', std::to_string(pid)); }

void note_temp_dir(const std::string& path) { send_record('D', path); }
void forget_temp_dir(const std::string& path) { send_record('d', path); }

void note_mount_namespace(int ns_fd) { send_record('M', inode_of(ns_fd), ns_fd); }
void forget_mount_namespace(int ns_fd) { send_record('m', inode_of(ns_fd)); }

}  // namespace support
