#include "rallon/peers_host.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "support/leftovers.h"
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

std::string shell_quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string hosts_file(bool two_hosts) {
    if (!two_hosts) return std::string("127.0.0.1\t") + host_name + " localhost\n";
    return std::string("127.0.0.1\tlocalhost\n") + caller_address + "\t" + caller_host_name + "\n" +
           callee_address + "\t" + callee_host_name + "\n";
}

// Port 518 is 0206 in the kernel's table of a namespace's UDP sockets.
bool listens_on_518(const std::string& udp_table) {
    auto udp = support::read_file(udp_table);
    return udp && udp->find(":0206 ") != std::string::npos;
}

}  // namespace

talk_host::talk_host(const std::string& client, bool two_hosts, const std::string& daemon) {
    // No destructor runs for a host half set up: a failure on the way
    // undoes what was done, host name and processes included.
    try {
        set_up(client, two_hosts, daemon);
    } catch (...) {
        tear_down();
        throw;
    }
}

void talk_host::set_up(const std::string& client, bool two_hosts, const std::string& daemon) {
    if (two_hosts)
        pair.emplace(caller_address, callee_address);
    else
        solo.emplace("talk");
    sandbox.emplace();
    support::private_dev(*sandbox);
    support::private_login_records(*sandbox);
    sandbox->tmpfs("/var/log");

    // The daemon and the users' "talk" live where nobody and the users may
    // run them, whatever the permissions of the build tree.
    bin_dir = "/run/peers";
    if (mkdir(bin_dir.c_str(), 0755) != 0) fail("mkdir " + bin_dir);
    support::copy_program(daemon.empty() ? support::program_path("rallon") : daemon, daemon_path());
    if (symlink(client.c_str(), (bin_dir + "/talk").c_str()) != 0) fail("symlink talk");

    // Only these four files are private, so the clients still read the
    // system's /etc/services.
    const std::pair<const char*, std::string> etc[] = {
        {"hosts", hosts_file(two_hosts)},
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
    std::string name = callee_host();
    if (sethostname(name.c_str(), name.size()) != 0) fail("sethostname");

    log.emplace("/dev/log");
    inside.emplace(this_net());
    tmux.emplace(bin_dir + "/tmux", std::vector<std::string>{
                                        "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TERM=screen", "HOME=/tmp", "LANG=C"});
}

talk_host::~talk_host() { tear_down(); }

void talk_host::tear_down() {
    // The panes end with their server (SIGHUP), the super-server on SIGTERM;
    // whatever they leave (a daemon between its datagrams) goes after them.
    tmux.reset();
    super_server.reset();
    caller_super_server.reset();
    end_everything_in_namespaces();
    inside.reset();
    log.reset();
    if (old_uts_ >= 0) {
        if (setns(old_uts_, CLONE_NEWUTS) != 0) perror("talk_host: setns back to the host name");
        close(old_uts_);
        old_uts_ = -1;
    }
    sandbox.reset();
}

void talk_host::end_everything_in_namespaces() {
    std::set<std::string> namespaces;
    for (const support::netns* n : {solo ? &*solo : nullptr, pair ? &pair->a : nullptr, pair ? &pair->b : nullptr}) {
        struct stat st;
        // How /proc/PID/ns/net names a namespace: by its inode.
        if (n && fstat(n->fd, &st) == 0) namespaces.insert("net:[" + std::to_string(st.st_ino) + "]");
    }
    if (!namespaces.empty()) support::end_processes_in(namespaces);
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
    if (!pair) return;
    // The caller's host: the same files, its own network and host name.
    std::string caller_net = "/run/netns/" + pair->a.name;
    caller_super_server = support::start({.path = "/usr/sbin/inetd",
                                          .argv = {"inetd", "-d", conf},
                                          .stdin_null = true,
                                          .in_child = [caller_net] {
                                              int fd = open(caller_net.c_str(), O_RDONLY | O_CLOEXEC);
                                              return fd >= 0 && setns(fd, CLONE_NEWNET) == 0 &&
                                                     unshare(CLONE_NEWUTS) == 0 &&
                                                     sethostname(caller_host_name, strlen(caller_host_name)) == 0;
                                          }});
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
    std::string caller_table =
        caller_super_server ? "/proc/" + std::to_string(caller_super_server->pid) + "/net/udp" : "";
    return support::wait_until(
        [&] { return listens_on_518("/proc/self/net/udp") && (caller_table.empty() || listens_on_518(caller_table)); },
        10s);
}

void talk_host::name_host_at_127_0_1_1() {
    if (pair) throw std::runtime_error("talk_host: 127.0.1.1 names one host only");
    // In place: /etc/hosts is bound to this very file.
    support::write_file(scratch / "hosts", std::string("127.0.0.1\tlocalhost\n127.0.1.1\t") + host_name + "\n", 0644);
}

terminal talk_host::login(const user& u, bool on_caller_host) {
    std::string id = std::to_string(u.uid);
    std::string shell = "exec /usr/bin/setpriv --reuid=" + id + " --regid=" + id +
                        " --clear-groups /usr/bin/env -i HOME=/tmp USER=" + u.name + " LOGNAME=" + u.name +
                        " PATH=" + bin_dir + ":/usr/bin:/bin TERM=screen LANG=C 'PS1=" + u.name + "$ ' /bin/sh";
    // A shell on the caller's host: its network, and its name, through
    // which the client finds its own address.
    if (on_caller_host && pair)
        shell = "exec /usr/bin/nsenter --net=/run/netns/" + pair->a.name + " /usr/bin/unshare --uts /bin/sh -c " +
                shell_quoted(std::string("hostname ") + caller_host_name + " && " + shell);
    terminal t;
    t.prompt = std::string(u.name) + "$";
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
    for (auto* server : {super_server ? &*super_server : nullptr, caller_super_server ? &*caller_super_server : nullptr}) {
        if (!server) continue;
        server->drain();
        s += "super-server " + std::to_string(server->pid) + " stdout:\n" + server->out + "\nstderr:\n" +
             server->err + "\n";
    }
    if (log) s += "system log:\n" + log->dump();
    return s;
}

}  // namespace peers
