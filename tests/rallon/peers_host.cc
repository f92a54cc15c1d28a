#include "peers_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/login_records.h"
#include "support/pty.h"

namespace peers {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("talk_host: " + what + ": " + strerror(errno));
}

std::string users_passwd() {
    return "root:x:0:0:root:/root:/bin/sh\n"
           "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
           "alice:x:4001:4001:Alice:/tmp:/bin/sh\n"
           "bob:x:4002:4002:Bob:/tmp:/bin/sh\n";
}

std::string users_group() {
    return "root:x:0:\n"
           "tty:x:5:\n"
           "nogroup:x:65534:\n"
           "alice:x:4001:\n"
           "bob:x:4002:\n";
}

std::string net_link(const std::string& pid) {
    char buf[64];
    ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Every process but this one whose network namespace is ours.
std::vector<pid_t> processes_in(const std::string& ns) {
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        pid_t pid = static_cast<pid_t>(atol(e->d_name));
        if (pid != getpid() && net_link(e->d_name) == ns) pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

}  // namespace

talk_host::talk_host(const std::string& client) : net("talk") {
    sandbox.emplace();
    support::private_dev(*sandbox);
    support::private_login_records(*sandbox);
    sandbox->tmpfs("/var/log");

    // The daemon and the users' "talk" live where nobody and the users may
    // run them, whatever the permissions of the build tree.
    bin_dir = "/run/peers";
    if (mkdir(bin_dir.c_str(), 0755) != 0) fail("mkdir " + bin_dir);
    auto daemon = support::read_file(support::program_path("rallon"));
    if (!daemon) fail("read " + support::program_path("rallon"));
    support::write_file(daemon_path(), *daemon, 0755);
    if (symlink(client.c_str(), (bin_dir + "/talk").c_str()) != 0) fail("symlink talk");

    // Only these four files are private, so the clients still read the
    // system's /etc/services.
    const std::pair<const char*, std::string> etc[] = {
        {"hosts", std::string("127.0.0.1\t") + host_name + " localhost\n"},
        {"nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\nservices: files\n"},
        {"passwd", users_passwd()},
        {"group", users_group()},
    };
    for (const auto& [name, text] : etc) {
        support::write_file(scratch / name, text, 0644);
        sandbox->bind(scratch / name, std::string("/etc/") + name, true);
    }

    old_uts_ = open("/proc/self/ns/uts", O_RDONLY | O_CLOEXEC);
    if (old_uts_ < 0 || unshare(CLONE_NEWUTS) != 0) fail("unshare(CLONE_NEWUTS)");
    if (sethostname(host_name, strlen(host_name)) != 0) fail("sethostname");

    log.emplace("/dev/log");
    inside.emplace(net);
    tmux.emplace(bin_dir + "/tmux", std::vector<std::string>{
                                        "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TERM=screen", "HOME=/tmp", "LANG=C"});
}

talk_host::~talk_host() {
    // The panes end with their server (SIGHUP), the super-server on SIGTERM;
    // whatever they leave (a daemon between its datagrams) goes after them.
    tmux.reset();
    super_server.reset();
    end_everything_in_namespace();
    inside.reset();
    log.reset();
    if (old_uts_ >= 0) {
        if (setns(old_uts_, CLONE_NEWUTS) != 0) perror("talk_host: setns back to the host name");
        close(old_uts_);
    }
    sandbox.reset();
}

void talk_host::end_everything_in_namespace() {
    std::string ns = net_link("self");
    if (ns.empty()) return;
    support::wait_until(
        [&] {
            auto left = processes_in(ns);
            for (pid_t pid : left) kill(pid, SIGKILL);
            return left.empty();
        },
        5s);
}

void talk_host::start_inetd() {
    run_inetd("ntalk\tdgram\tudp\twait\tnobody.tty\t" + daemon_path() + "\trallon\n");
}

void talk_host::start_shipped_inetd() {
    const std::string shipped = std::string(ORVANE_SOURCE_DIR) + "/rallon/deploy/inetd.conf";
    const std::string installed_path = "/usr/local/sbin/rallon";
    std::string conf = support::read_file(shipped).value_or("");
    size_t at = conf.find(installed_path);
    if (at == std::string::npos) throw std::runtime_error(shipped + " does not run " + installed_path);
    conf.replace(at, installed_path.size(), daemon_path());
    run_inetd(conf);
}

void talk_host::run_inetd(const std::string& conf_text) {
    std::string conf = scratch / "inetd.conf";
    support::write_file(conf, conf_text);
    super_server = support::start({.path = "/usr/sbin/inetd", .argv = {"inetd", "-d", conf}, .stdin_null = true});
}

void talk_host::start_socket_activate() {
    // An address of the IPv4 family: a bare port would give an IPv6 socket,
    // whose senders the daemon does not take.
    super_server = support::start({.path = "/usr/bin/systemd-socket-activate",
                                   .argv = {"systemd-socket-activate", "--datagram", "--inetd", "-l", "0.0.0.0:518",
                                            "/usr/bin/setpriv", "--reuid=" + std::to_string(nobody_uid),
                                            "--regid=" + std::to_string(tty_gid), "--clear-groups", daemon_path()},
                                   .stdin_null = true});
}

bool talk_host::service_listening() {
    // Port 518 is 0206 in the kernel's table of this namespace's UDP sockets.
    return support::wait_until(
        [] {
            auto udp = support::read_file("/proc/self/net/udp");
            return udp && udp->find(":0206 ") != std::string::npos;
        },
        10s);
}

terminal talk_host::login(const user& u) {
    std::string id = std::to_string(u.uid);
    std::string shell = "exec /usr/bin/setpriv --reuid=" + id + " --regid=" + id +
                        " --clear-groups /usr/bin/env -i HOME=/tmp USER=" + u.name + " LOGNAME=" + u.name +
                        " PATH=" + bin_dir + ":/usr/bin:/bin TERM=screen LANG=C 'PS1=" + u.name + "$ ' /bin/sh";
    terminal t;
    t.pane = tmux->new_pane(shell);
    t.tty = tmux->pane_tty(t.pane);
    // What a login does: the user owns the terminal, group tty may write to it.
    if (chown(t.tty.c_str(), u.uid, tty_gid) != 0 || chmod(t.tty.c_str(), 0620) != 0) fail("chown " + t.tty);
    support::append_login_record({.user = u.name, .line = t.tty.substr(5), .pid = tmux->pane_pid(t.pane)});
    if (!tmux->wait_for(t.pane, std::string(u.name) + "$", 10s))
        throw std::runtime_error("no shell prompt for " + std::string(u.name) + ":\n" + tmux->screen(t.pane));
    return t;
}

std::string talk_host::diagnostics() {
    std::string s;
    if (super_server) {
        super_server->drain();
        s += "super-server stdout:\n" + super_server->out + "\nsuper-server stderr:\n" + super_server->err + "\n";
    }
    if (log) s += "system log:\n" + log->dump();
    return s;
}

}  // namespace peers
