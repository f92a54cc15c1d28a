// Talk hosts in a box, for the daemon under real super-servers and real
// talk clients: a network namespace with only loopback (or two, joined by
// veth, for a caller on another host), a host name of its own, a private
// /dev (devpts terminals, /dev/log to a collector), its own /run/utmp,
// /var/log, /etc/hosts, nsswitch.conf, passwd and group (users alice and
// bob, nobody, group tty), and a tmux server whose panes are the users'
// terminals.  Everything it starts it stops by pid; every process left in
// its network namespaces is ended when it goes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/mount_sandbox.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/syslog_collector.h"
#include "support/tmux.h"

namespace peers {

// One host: both users on talkhost.  Two hosts: alice on alpha, bob on
// beta, each host with its own super-server and daemon.
inline constexpr const char* host_name = "talkhost";
inline constexpr const char* caller_host_name = "alpha";
inline constexpr const char* callee_host_name = "beta";
inline constexpr const char* caller_address = "10.77.0.1";
inline constexpr const char* callee_address = "10.77.0.2";
inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t tty_gid = 5;

struct user {
    const char* name;
    uid_t uid;
};
inline constexpr user alice{"alice", 4001};
inline constexpr user bob{"bob", 4002};

// A user's terminal: a tmux pane running that user's shell, with a login
// record, owned by the user and group tty, messages on.
struct terminal {
    std::string pane;
    std::string tty;     // "/dev/pts/N"
    std::string prompt;  // the shell's: "alice$"
};

struct talk_host {
    // client: the talk program both users run as "talk" (on their PATH).
    // two_hosts: the caller's host is another network namespace (and host
    // name) joined to this one by veth.  daemon: another build of the daemon
    // (daemon_builds.h); empty: build/bin/rallon.
    explicit talk_host(const std::string& client, bool two_hosts = false, const std::string& daemon = {});
    ~talk_host();
    talk_host(const talk_host&) = delete;
    talk_host& operator=(const talk_host&) = delete;

    // The daemon as installed for the super-servers: a copy nobody can run.
    std::string daemon_path() const { return bin_dir + "/rallon"; }

    // openbsd-inetd in the foreground with the one ntalk line (on each host).
    void start_inetd();
    // openbsd-inetd with the configuration shipped for installations
    // (rallon/deploy/inetd.conf), the daemon's path put in.
    void start_shipped_inetd();
    // systemd-socket-activate, datagram, inetd protocol, the daemon run as
    // nobody in group tty.
    void start_socket_activate();
    // Blocks until the super-servers' sockets listen on port 518.
    bool service_listening();

    // /etc/hosts as a stock Debian machine has it (one host): the host's name
    // at 127.0.1.1, while the kernel sends from 127.0.0.1 to loopback
    // addresses unless told otherwise.
    void name_host_at_127_0_1_1();

    // Opens a pane with the user's shell and logs the user in on it; on the
    // caller's host when on_caller_host (two hosts) or on this host.
    terminal login(const user& u, bool on_caller_host = false);

    std::string caller_host() const { return pair ? caller_host_name : host_name; }
    std::string callee_host() const { return pair ? callee_host_name : host_name; }

    std::string diagnostics();  // super-server output and the system log

    support::temp_dir scratch;
    std::optional<support::netns> solo;        // one host
    std::optional<support::host_pair> pair;    // two hosts: a the caller's, b this one
    std::optional<support::mount_sandbox> sandbox;
    std::optional<support::netns_enter> inside;
    std::optional<support::syslog_collector> log;
    std::optional<support::tmux_server> tmux;
    std::optional<support::background> super_server;
    std::optional<support::background> caller_super_server;  // two hosts
    std::string bin_dir;     // holds rallon and the users' "talk"

private:
    void set_up(const std::string& client, bool two_hosts, const std::string& daemon);
    void tear_down();
    void run_inetd(const std::string& conf_text);
    const support::netns& this_net() const { return pair ? pair->b : *solo; }
    void end_everything_in_namespaces();
    int old_uts_ = -1;
};

}  // namespace peers
