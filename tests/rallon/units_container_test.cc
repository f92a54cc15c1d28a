// rallon's shipped systemd units under a real systemd, that of Debian 13
// (257) and that of Debian 12 (252), which users run them under.  Each Debian
// root that container_root.sh made is booted with systemd-nspawn (a
// throwaway overlay over it, loopback only), with the built daemon as
// /usr/local/sbin/rallon and the two units in /etc/systemd/system;
// rallon.socket is enabled as the README says.  Alice and Bob log in on
// terminals inside it (tmux panes) and call each other with Debian's talk, so
// every datagram goes through the socket-activated, sandboxed service.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rallon/peers_call.h"
#include "support/files.h"
#include "support/login_records.h"
#include "support/process.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;

// A release's root: a name for the test, and where container_root.sh made it.
struct debian_root {
    const char* release;
    std::string dir;
};
// GoogleTest names the root by its release, not its bytes.
void PrintTo(const debian_root& root, std::ostream* out) { *out << root.release; }
const std::string roots_dir = RALLON_CONTAINER_DIR;
constexpr const char* host_name = "talkhost";
const std::string deploy_dir = std::string(ORVANE_SOURCE_DIR) + "/rallon/deploy";

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t kid; in >> kid;) kids.push_back(kid);
    return kids;
}

std::string ns_of(pid_t pid, const char* kind) {
    char link[64];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), link, sizeof link);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
}

// A control group of the test's own below its own one, in each hierarchy
// that systemd-nspawn works in (the unified one, and systemd's named v1 one
// on a hybrid host): nspawn puts its "payload" and "supervisor" groups below
// the group it is started in and leaves them there.  The destructor removes
// the whole tree (empty by then: the container is gone).
struct own_cgroup {
    explicit own_cgroup(const std::string& name) {
        std::ifstream in("/proc/self/cgroup");
        std::string unified, named;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("0::", 0) == 0) unified = line.substr(3);
            if (line.find(":name=systemd:") != std::string::npos) named = line.substr(line.find(":/") + 1);
        }
        if (support::exists("/sys/fs/cgroup/cgroup.controllers")) {
            dirs.push_back("/sys/fs/cgroup" + unified);
        } else {
            if (support::exists("/sys/fs/cgroup/unified/cgroup.controllers"))
                dirs.push_back("/sys/fs/cgroup/unified" + unified);
            if (!named.empty()) dirs.push_back("/sys/fs/cgroup/systemd" + named);
        }
        for (auto& d : dirs) {
            d += (d.back() == '/' ? "" : "/") + name;
            if (mkdir(d.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + d + ": " + strerror(errno));
        }
    }
    ~own_cgroup() {
        for (const auto& d : dirs) remove_groups(d);
    }
    own_cgroup(const own_cgroup&) = delete;
    own_cgroup& operator=(const own_cgroup&) = delete;

    // In the child before exec: moves it into the group.
    bool join() const {
        for (const auto& d : dirs) {
            int fd = open((d + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 && write(fd, "0", 1) == 1;
            if (fd >= 0) close(fd);
            if (!ok) return false;
        }
        return true;
    }

    std::vector<std::string> dirs;

private:
    static void remove_groups(const std::string& dir) {
        if (DIR* d = opendir(dir.c_str())) {
            std::vector<std::string> subs;
            while (dirent* e = readdir(d))
                if (e->d_type == DT_DIR && e->d_name[0] != '.') subs.push_back(dir + "/" + e->d_name);
            closedir(d);
            for (const auto& sub : subs) remove_groups(sub);
        }
        if (rmdir(dir.c_str()) != 0 && errno != ENOENT) perror(("rmdir " + dir).c_str());
    }
};

// One booted container.  The destructor powers it off (SIGTERM to nspawn),
// and kills its init when that does not end it in time; nspawn's mounts live
// in its own mount namespace and go with it.  No machine is registered.
struct booted_container {
    explicit booted_container(const std::string& machine_root) {
        support::write_file(scratch / "hostname", std::string(host_name) + "\n");
        // The host's name is 127.0.0.1's, as in the other peer tests.  The
        // daemon's socket is bound to the wildcard address, so a reply leaves
        // from the address the kernel picks (127.0.0.1 towards a local
        // client), and a client that sent to 127.0.1.1, Debian's usual address
        // for the host's name, drops it.
        support::write_file(scratch / "hosts", std::string("127.0.0.1\t") + host_name + " localhost\n");
        std::vector<std::string> argv = {
            "systemd-nspawn", "--quiet", "--directory=" + machine_root, "--volatile=overlay",
            "--boot", "--private-network", "--register=no", "--keep-unit", "--machine=" + name,
            "--console=pipe", "--bind-ro=" + support::program_path("rallon") + ":/usr/local/sbin/rallon",
            "--bind-ro=" + deploy_dir + "/rallon.service:/etc/systemd/system/rallon.service",
            "--bind-ro=" + deploy_dir + "/rallon.socket:/etc/systemd/system/rallon.socket",
            "--bind-ro=" + scratch / "hostname" + ":/etc/hostname", "--bind-ro=" + scratch / "hosts" + ":/etc/hosts"};
        // Should the test process die, nspawn is told (SIGTERM) and powers off.
        nspawn = support::start({.path = "/usr/bin/systemd-nspawn",
                                 .argv = argv,
                                 .stdin_null = true,
                                 .in_child = [this] { return group.join() && prctl(PR_SET_PDEATHSIG, SIGTERM) == 0; }});
        // The container's init is nspawn's child in a process namespace of its own.
        const std::string own_pid_ns = ns_of(getpid(), "pid");
        support::wait_until(
            [&] {
                for (pid_t kid : children_of(nspawn.pid)) {
                    std::string ns = ns_of(kid, "pid");
                    if (!ns.empty() && ns != own_pid_ns) leader = kid;
                }
                return leader > 0;
            },
            30s);
        if (leader <= 0) throw std::runtime_error("systemd-nspawn started no init\n" + diagnostics());
    }

    ~booted_container() {
        // SIGTERM asks nspawn to power the container off in order.
        kill(nspawn.pid, SIGTERM);
        if (!nspawn.wait_exit(30s)) {
            if (leader > 0) kill(leader, SIGKILL);  // ends everything in its process namespace
            nspawn.stop();
        }
        // nspawn removes its propagation directory itself, but not from a /run
        // that is no tmpfs.
        rmdir(("/run/systemd/nspawn/propagate/" + name).c_str());
    }

    booted_container(const booted_container&) = delete;
    booted_container& operator=(const booted_container&) = delete;

    // A shell command inside the container, in all its namespaces (through
    // nsenter, or straight away while the test is inside).
    support::run_result sh(const std::string& command, std::chrono::milliseconds timeout = 20s) {
        std::vector<std::string> argv = {"sh", "-c", command};
        if (!entered) argv = {"nsenter", "-t", std::to_string(leader), "-a", "/bin/sh", "-c", command};
        return support::run({.path = entered ? "/bin/sh" : "/usr/bin/nsenter",
                             .argv = argv,
                             .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"},
                             .stdin_null = true,
                             .timeout = timeout});
    }

    std::string diagnostics() {
        std::string s = "systemd-nspawn " + std::to_string(nspawn.pid);
        nspawn.drain();
        s += " said:\n" + nspawn.out + nspawn.err;
        if (leader > 0) s += "\njournal:\n" + sh("journalctl --no-pager -n 60").out;
        return s;
    }

    support::temp_dir scratch;
    std::string name = "rallon-units-" + std::to_string(getpid());
    own_cgroup group{name};
    support::background nspawn;
    pid_t leader = -1;
    bool entered = false;  // the test process is in the container's namespaces
};

// Moves the test process into the container's namespaces (so that programs
// it starts, tmux among them, run inside) and back on destruction.
struct container_enter {
    explicit container_enter(booted_container& c) : c_(c) {
        const pid_t leader = c.leader;
        for (const auto& kind : kinds) {
            const std::string name = kind.first;
            target.push_back(open(("/proc/" + std::to_string(leader) + "/ns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
            back.push_back(open(("/proc/self/ns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        }
        cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t i = 0; i < kinds.size(); ++i)
            if (target[i] < 0 || back[i] < 0 || setns(target[i], kinds[i].second) != 0) {
                std::string what = std::string("setns ") + kinds[i].first + ": " + strerror(errno);
                leave(i);
                throw std::runtime_error(what);
            }
        c.entered = true;
    }
    ~container_enter() { leave(kinds.size()); }
    container_enter(const container_enter&) = delete;
    container_enter& operator=(const container_enter&) = delete;

private:
    // The mount namespace last in, first out: the others' files are looked
    // up before it changes.
    static constexpr std::array<std::pair<const char*, int>, 5> kinds{
        {{"net", CLONE_NEWNET}, {"uts", CLONE_NEWUTS}, {"ipc", CLONE_NEWIPC}, {"pid", CLONE_NEWPID},
         {"mnt", CLONE_NEWNS}}};
    void leave(size_t entered) {
        c_.entered = false;
        for (size_t i = entered; i-- > 0;)
            if (setns(back[i], kinds[i].second) != 0) perror("container_enter: setns back");
        if (cwd >= 0 && fchdir(cwd) != 0) perror("container_enter: fchdir back");
        for (int fd : target) if (fd >= 0) close(fd);
        for (int fd : back) if (fd >= 0) close(fd);
        if (cwd >= 0) close(cwd);
        target.clear();
        back.clear();
        cwd = -1;
    }
    booted_container& c_;
    std::vector<int> target, back;
    int cwd = -1;
};

// A user logged in on a new pane, at a shell prompt.  Debian 12's login(1)
// records the login in /run/utmp, where the daemon looks for the callee.
// Debian 13 keeps no login records (neither its login nor its systemd
// writes any), and its login hangs its terminal up as it starts
// (vhangup(2)), which now and then ends a tmux pane and the login in it
// with SIGHUP (Debian 12's login does not).  There the user starts a
// login shell with su(1), and the test does what Debian 12's login does:
// the terminal becomes the user's, group tty, mode 0600 (its TTYPERM), and
// the login is recorded.
peers::terminal log_in(booted_container& c, support::tmux_server& tmux, const char* user, bool by_login) {
    peers::terminal t;
    t.pane = tmux.new_pane(std::string(by_login ? "exec login -f " : "exec su -l ") + user);
    t.tty = tmux.pane_tty(t.pane);
    if (!by_login) {
        auto own = c.sh("chown " + std::string(user) + ":tty " + t.tty + " && chmod 0600 " + t.tty);
        if (own.status != 0) throw std::runtime_error(support::describe(own));
        support::append_login_record({.user = user, .line = t.tty.substr(5)});
    }
    // $((6*7)) is 42 only once the shell has run it, not as it was typed.
    tmux.type(t.pane, std::string("echo ") + user + "-$((6*7))");
    if (!tmux.wait_for(t.pane, std::string(user) + "-42", 20s))
        throw std::runtime_error(std::string(user) + " is not at a shell:\n" + tmux.screen(t.pane));
    return t;
}

// Every line of the system journal that the daemon logged.
std::string daemon_journal(booted_container& c) { return c.sh("journalctl --no-pager -o cat -t rallon").out; }

// A datagram, from its hex bytes, to the talk port inside the container.
void send_datagram(booted_container& c, const std::string& hex) {
    std::string bytes;  // as octal escapes, which every printf(1) knows
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        char escape[8];
        snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        bytes += escape;
    }
    // One write, so one datagram.
    auto r = c.sh("printf '" + bytes + "' >/run/datagram && bash -c 'cat /run/datagram >/dev/udp/127.0.0.1/518'");
    EXPECT_EQ(r.status, 0) << support::describe(r);
}

struct RallonUnits : ::testing::TestWithParam<debian_root> {};

TEST_P(RallonUnits, TalkCallsThroughTheSocketActivatedServiceInABootedDebian) {
    REQUIRE_ROOT();
    for (const char* tool : {"/usr/bin/systemd-nspawn", "/usr/bin/nsenter"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: scripts/test.sh installs it";
    const std::string& machine_root = GetParam().dir;
    ASSERT_TRUE(support::exists(machine_root + "/.recipe"))
        << machine_root << " is not made: the ctest fixture rallon_container_roots makes it";

    booted_container c(machine_root);
    // The boot reaches multi-user: systemd listens for systemctl, then
    // finishes its start-up.
    ASSERT_TRUE(support::wait_until([&] { return c.sh("test -S /run/systemd/private").status == 0; }, 60s))
        << c.diagnostics();
    auto state = c.sh("systemctl is-system-running --wait", 120s);
    ASSERT_FALSE(state.timed_out) << c.diagnostics();
    ASSERT_EQ(c.sh("systemctl is-active multi-user.target").out, "active\n")
        << "system state: " << support::describe(state) << c.diagnostics();

    // The units as shipped: nothing to say about them, and locked down.
    auto verify = c.sh("systemd-analyze verify /etc/systemd/system/rallon.service /etc/systemd/system/rallon.socket");
    EXPECT_EQ(verify.status, 0) << support::describe(verify);
    EXPECT_EQ(verify.out + verify.err, "");
    auto security = c.sh("systemd-analyze security --offline=true --threshold=20 /etc/systemd/system/rallon.service");
    EXPECT_EQ(security.status, 0) << "exposure above 2.0\n" << support::describe(security);

    auto enable = c.sh("systemctl enable --now rallon.socket");
    ASSERT_EQ(enable.status, 0) << support::describe(enable) << c.diagnostics();
    ASSERT_EQ(c.sh("useradd -m -s /bin/sh alice && useradd -m -s /bin/sh bob").status, 0);

    std::optional<container_enter> inside(std::in_place, c);
    std::optional<support::tmux_server> tmux(
        std::in_place, "/run/rallon-units-tmux",
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TERM=screen", "HOME=/root", "LANG=C"});
    const bool by_login = support::exists(support::login_records_path);
    peers::terminal a = log_in(c, *tmux, "alice", by_login);
    peers::terminal b = log_in(c, *tmux, "bob", by_login);
    // login leaves a terminal closed to messages (TTYPERM 0600); Bob opens
    // his.  Debian 13's minimal system has no mesg(1), so he does what it
    // does: the group write bit of his terminal.
    tmux->type(b.pane, "chmod g+w \"$(tty)\" && echo open-$((6*7))");
    ASSERT_TRUE(tmux->wait_for(b.pane, "open-42", 10s)) << tmux->screen(b.pane);

    auto diagnostics = [&] { return c.diagnostics(); };
    peers::call_and_answer({*tmux, host_name, host_name, diagnostics}, a, b);
    EXPECT_EQ(c.sh("systemctl is-active rallon.service").out, "active\n") << "the call went elsewhere";

    // Bob closes his terminal: Alice is told, whether she names it or not,
    // and his screen stays quiet.
    tmux->type(b.pane, "clear; chmod g-w \"$(tty)\"; echo closed-$((6*7))");
    ASSERT_TRUE(tmux->wait_for(b.pane, "closed-42", 10s)) << tmux->screen(b.pane);
    const std::string call_bob = std::string("talk bob@") + host_name;
    for (const std::string& call : {call_bob, call_bob + " " + b.tty.substr(5)}) {  // named: "pts/N"
        tmux->type(a.pane, "clear; " + call);
        EXPECT_TRUE(tmux->wait_for(a.pane, "[Your party is refusing messages]", 20s))
            << call << "\n" << tmux->screen(a.pane) << diagnostics();
        tmux->key(a.pane, "C-c");
    }
    EXPECT_EQ(tmux->screen(b.pane).find("Message from"), std::string::npos) << tmux->screen(b.pane);
    tmux.reset();
    inside.reset();

    // The daemon's warnings reach the journal through /dev/log.
    send_datagram(c, "0201");
    EXPECT_TRUE(support::wait_until(
        [&] { return daemon_journal(c).find("(127.0.0.1): bad protocol version 2") != std::string::npos; }, 10s))
        << daemon_journal(c) << diagnostics();

    // With -d and -p (a drop-in, as an administrator adds it) the daemon
    // appends to the trace files made for it.
    auto traced = c.sh(
        "install -m 0660 -g tty /dev/null /var/log/rallon.log"
        " && install -m 0660 -g tty /dev/null /var/log/rallon.packets"
        " && mkdir -p /etc/systemd/system/rallon.service.d"
        " && printf '[Service]\\nExecStart=\\nExecStart=/usr/local/sbin/rallon -d -p\\n'"
        "    >/etc/systemd/system/rallon.service.d/trace.conf"
        " && systemctl daemon-reload && systemctl stop rallon.service");
    ASSERT_EQ(traced.status, 0) << support::describe(traced);
    send_datagram(c, "010100");                               // too short: dumped
    send_datagram(c, "0101" + std::string(82 * 2, '0'));      // a LOOK_UP: traced
    EXPECT_TRUE(support::wait_until(
        [&] {
            return c.sh("cat /var/log/rallon.log").out.find("process_request: LOOK_UP <-- NOT_HERE") !=
                   std::string::npos;
        },
        10s))
        << c.sh("cat /var/log/rallon.log").out << diagnostics();
    EXPECT_EQ(c.sh("cat /var/log/rallon.packets").out, "From: 127.0.0.1 [16777343]\n    01 01 00 \n")
        << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Booted, RallonUnits,
                         ::testing::Values(debian_root{"Debian13", roots_dir + "/rallon-trixie-root"},
                                           debian_root{"Debian12", roots_dir + "/rallon-bookworm-root"}),
                         [](const ::testing::TestParamInfo<debian_root>& info) { return info.param.release; });

}  // namespace
