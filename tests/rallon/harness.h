// The daemon under test, as a "wait" super-server would run it: a UDP socket
// bound by the test becomes its descriptors 0 and 1.  Around it, private
// namespaces hold everything it touches: host "alpha" (10.77.0.1) joined by
// veth to host "beta" (10.77.0.2), a tmpfs /dev with its own pseudo-terminals
// and a /dev/log collector, private login records, a tmpfs /var/log, and
// /etc/hosts with nsswitch.conf ("hosts: files") for the sender name check.
#pragma once

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rallon/daemon_builds.h"
#include "rallon/talk.h"
#include "support/login_records.h"
#include "support/mount_sandbox.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/syslog_collector.h"

namespace rtest {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t TALK_PORT = 518;
inline constexpr const char* ALPHA = "10.77.0.1";
inline constexpr const char* BETA = "10.77.0.2";
// A sender on this host with no name at all.
inline constexpr const char* NAMELESS = "127.0.0.2";
// A sender whose name, cut to 63 characters, leads to another address only.
inline constexpr const char* MISLEADING = "127.0.0.6";
// A sender whose name, cut to 63 characters, names nothing.
inline constexpr const char* OVERLONG = "127.0.0.7";

// The fields of a request as a client fills them; the wire form is built
// with the daemon's own encoder only for the fixed layout, and every test
// of the layout itself checks raw bytes.
struct request_fields {
    std::uint8_t version = 1;
    std::uint8_t type = rallon::LOOK_UP;
    std::uint32_t id = 0;
    std::string talk_host = "127.0.0.1";
    std::uint16_t talk_port = 0;
    std::uint16_t talk_family_wire = 2;  // as the client puts it on the wire
    std::int32_t pid = 4242;
    std::string l_user = "bob";
    std::string r_user = "alice";
    std::string r_tty;
    std::string filler;  // bytes 8..15 of talk_addr
};

bytes make_request(const request_fields& f);

struct reply_bytes {
    bytes raw;
    std::string from;  // the address it came from, dotted
    std::uint8_t answer() const { return raw.size() > 2 ? raw[2] : 0xff; }
    std::uint8_t type() const { return raw.size() > 1 ? raw[1] : 0xff; }
    std::uint32_t id() const;
};

struct daemon_options {
    std::vector<std::string> args;            // -d, -p
    std::string hostname = "alpha";
    std::string tz = "UTC0";
    bool create_debug_log = true;             // /var/log/rallon.log exists
    bool create_packet_log = true;
    std::function<bool()> extra_in_child;     // runs in the daemon's child before exec
    int service = -1;                         // another socket of the test's as 0 and 1
    std::string stdin_path;                   // a file as 0 and 1 in place of a socket
    std::vector<std::string> env;             // more of the daemon's environment
    std::string program;                      // another build (daemon_builds.h); empty: build/bin/rallon
};

struct sandbox {
    sandbox();
    ~sandbox();
    sandbox(const sandbox&) = delete;

    void start(const daemon_options& options = {});
    // The daemon's exit, if it has ended within the timeout.
    std::optional<support::run_result> wait_exit(std::chrono::milliseconds timeout);
    support::run_result stop();

    // A client socket bound to address (port 0), on host alpha, or on beta.
    int client(const std::string& address = "127.0.0.1");
    int client_on_beta();
    // Sends datagram to the daemon's port (at 127.0.0.1 for clients on alpha,
    // at 10.77.0.1 for clients on beta) and waits for one reply.
    std::optional<reply_bytes> exchange(int sock, const bytes& datagram,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});
    std::optional<reply_bytes> exchange(const bytes& datagram) { return exchange(default_client(), datagram); }
    // Sends datagram to the daemon's port as exchange does, without waiting;
    // or at daemon_address (one of alpha's, or its link's broadcast).
    bool send(int sock, const bytes& datagram, const std::string& daemon_address = {});
    // The daemon's announcing child, once it has one (waits up to 5 s); 0 if none.
    pid_t announcing_child();
    // Receives one more datagram on sock, if one comes.
    std::optional<reply_bytes> receive(int sock, std::chrono::milliseconds timeout);
    int default_client();

    std::string debug_log() const;
    std::string packet_log() const;

    support::host_pair hosts;
    std::unique_ptr<support::netns_enter> inside;
    std::unique_ptr<support::mount_sandbox> sb;
    std::unique_ptr<support::syslog_collector> log;
    int service = -1;                         // 0.0.0.0:518 on alpha
    std::optional<support::background> daemon;
    pid_t daemon_pid = -1;                    // the last one started, also after its exit
    std::vector<int> clients;
    int default_client_ = -1;
};

// The sockets' port, in host byte order.
std::uint16_t local_port(int sock);

// Expects a message at level from "rallon" with the daemon's pid.
::testing::AssertionResult logged(sandbox& s, int level, const std::string& text,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});

std::string hex(const bytes& b);

// For daemon_options::extra_in_child: from the exec on, the system call
// `number` (only with this first argument, when given) fails with `error`.
std::function<bool()> refuse_call(long number, std::optional<long> first_argument, int error);

}  // namespace rtest
