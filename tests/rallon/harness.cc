/*
 * Builds talk requests byte by byte and runs the daemon against them in a private world that each
 * sandbox sets up and takes down. The constructor enters alpha's network namespace, mounts private
 * files and binds the service socket; start() then hands that socket to a daemon, and client
 * sockets exchange raw datagrams with it. The service socket belongs to the test and not to the
 * daemon, so it stays bound between runs. Replies come back undecoded, while logged() and
 * refuse_call() let a test check the daemon's messages and make chosen system calls fail in it.
 */
#include "rallon/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "support/files.h"

namespace rtest {

namespace {

// Names of 72 characters.  Cut to 63, the first names 127.0.0.4 and the
// second names nothing.
const std::string long_name = std::string(60, 'l') + ".example.org";
const std::string other_long_name = std::string(60, 'm') + ".example.org";

std::string hosts_file() {
    return "127.0.0.1 localhost\n"
           "10.77.0.1 alpha\n"
           "10.77.0.2 beta\n"
           "127.0.0.4 " + long_name.substr(0, 63) + "\n"
           "127.0.0.6 " + long_name + "\n"
           "127.0.0.7 " + other_long_name + "\n";
}

// Network byte order whatever the host's: 518 (0x0206) is stored as 02 06.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Writes no terminator: a shorter name relies on the buffer being zeroed already, and one of width
// characters or more fills the field with no null after it.
void put_name(std::uint8_t* p, const std::string& name, std::size_t width) {
    std::memcpy(p, name.data(), std::min(name.size(), width));
}

sockaddr_in inet(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    return a;
}

// Port 0 lets the kernel choose. The socket belongs for good to the network namespace the caller
// is in at this moment.
int bound_socket(const std::string& address, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
    sockaddr_in a = inet(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind " + address + ": " + strerror(errno));
    return fd;
}

}  // namespace

// Fields sit at fixed offsets, the last ending at byte 84, so TALK_REQUEST_SIZE must be no
// smaller. Whatever is not written here stays zero, such as bytes 26 to 39 and the tails of short
// names.
bytes make_request(const request_fields& f) {
    bytes b(rallon::TALK_REQUEST_SIZE, 0);
    b[0] = f.version;
    b[1] = f.type;
    put32(&b[4], f.id);
    put16(&b[8], f.talk_family_wire);
    put16(&b[10], f.talk_port);
    in_addr a{};
    inet_pton(AF_INET, f.talk_host.c_str(), &a);
    // inet_pton has already stored the address in network order, so it is copied as it is and not
    // passed through put32.
    std::memcpy(&b[12], &a, 4);
    put_name(&b[16], f.filler, 8);
    put16(&b[24], 2);
    put32(&b[40], static_cast<std::uint32_t>(f.pid));
    put_name(&b[44], f.l_user, 12);
    put_name(&b[56], f.r_user, 12);
    put_name(&b[68], f.r_tty, 16);
    return b;
}

std::uint32_t reply_bytes::id() const {
    // A reply too short to hold an id gives 0, which looks the same as a real id of 0.
    if (raw.size() < 8) return 0;
    return std::uint32_t{raw[4]} << 24 | std::uint32_t{raw[5]} << 16 | std::uint32_t{raw[6]} << 8 | raw[7];
}

std::string hex(const bytes& b) {
    std::string s;
    char two[4];
    for (std::uint8_t c : b) {
        snprintf(two, sizeof two, "%02x ", c);
        s += two;
    }
    return s;
}

std::uint16_t local_port(int sock) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

sandbox::sandbox() : hosts(ALPHA, BETA) {
    // Must come first: the rp_filter setting and the service socket below both belong to the
    // network namespace current when they are opened.
    inside = std::make_unique<support::netns_enter>(hosts.a);
    // Datagrams from beta must not be dropped by a source check on alpha
    // (the file shows the namespace the test is in).
    int rp_filter = open("/proc/sys/net/ipv4/conf/all/rp_filter", O_WRONLY | O_CLOEXEC);
    if (rp_filter >= 0) {
        if (write(rp_filter, "0\n", 2) != 2) perror("rp_filter");
        close(rp_filter);
    }
    sb = std::make_unique<support::mount_sandbox>();
    support::private_dev(*sb);
    support::private_login_records(*sb);
    sb->tmpfs("/var/log");
    // This directory object ends with the constructor. A bind mount refers to the file itself and
    // not to its path, so the files under /etc outlast it.
    support::temp_dir etc_files;
    support::write_file(etc_files / "hosts", hosts_file());
    support::write_file(etc_files / "nsswitch.conf", "hosts: files\n");
    support::write_file(etc_files / "host.conf", "");
    for (const char* name : {"hosts", "nsswitch.conf", "host.conf"})
        sb->bind(etc_files / name, std::string("/etc/") + name);
    log = std::make_unique<support::syslog_collector>();
    service = bound_socket("0.0.0.0", TALK_PORT);
}

// Undoes the constructor in reverse: the daemon goes first, while its socket, log and mounts still
// exist, and the namespace is left last.
sandbox::~sandbox() {
    if (daemon) daemon->stop();
    for (int fd : clients) close(fd);
    if (service >= 0) close(service);
    log.reset();
    sb.reset();
    inside.reset();
}

void sandbox::start(const daemon_options& o) {
    // When the option is false the path is left alone, so a log from an earlier start in this
    // sandbox would still be there.
    if (o.create_debug_log) support::write_file("/var/log/rallon.log", "", 0640);
    if (o.create_packet_log) support::write_file("/var/log/rallon.packets", "", 0640);
    support::run_spec spec;
    spec.path = o.program.empty() ? configured_build().program : o.program;
    spec.argv = {"rallon"};
    spec.argv.insert(spec.argv.end(), o.args.begin(), o.args.end());
    spec.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=" + o.tz};
    spec.env->insert(spec.env->end(), o.env.begin(), o.env.end());
    spec.stdin_null = true;
    spec.timeout = std::chrono::minutes(10);
    int service_fd = o.service >= 0 ? o.service : service;
    // Copied so that the closure below holds its own values; the default options are a temporary
    // that ends with the call.
    std::string hostname = o.hostname, stdin_path = o.stdin_path;
    auto extra = o.extra_in_child;
    if (stdin_path.empty()) spec.fds = {{service_fd, 0}, {service_fd, 1}};
    spec.in_child = [hostname, stdin_path, extra]() {
        if (!stdin_path.empty()) {
            int fd = open(stdin_path.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0) return false;
            close(fd);
        }
        // The new UTS namespace keeps the name change to this child, so the test's own host name
        // stays as it was.
        if (unshare(CLONE_NEWUTS) != 0) return false;
        if (sethostname(hostname.data(), hostname.size()) != 0) return false;
        // Runs last because a filter from refuse_call takes effect at once and could otherwise
        // refuse the calls above.
        return !extra || extra();
    };
    daemon = support::start(spec);
    daemon_pid = daemon->pid;
}

std::optional<support::run_result> sandbox::wait_exit(std::chrono::milliseconds timeout) {
    // Nothing is returned both when no daemon was started and when it is still running at the
    // timeout.
    if (!daemon) return std::nullopt;
    return daemon->wait_exit(timeout);
}

support::run_result sandbox::stop() {
    if (!daemon) return {};
    return daemon->stop();
}

int sandbox::client(const std::string& address) {
    int fd = bound_socket(address, 0);
    clients.push_back(fd);
    return fd;
}

int sandbox::client_on_beta() {
    // Needed only while the socket is made: it stays on beta after this object returns the test to
    // alpha.
    support::netns_enter on_beta(hosts.b);
    return client(BETA);
}

int sandbox::default_client() {
    // One socket serves every call, so a late reply left unread by one exchange is what the next
    // one receives.
    if (default_client_ < 0) default_client_ = client();
    return default_client_;
}

std::optional<reply_bytes> sandbox::receive(int sock, std::chrono::milliseconds timeout) {
    pollfd p{sock, POLLIN, 0};
    // A timeout and a failed poll look alike to the caller.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    bytes b(512);
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(sock, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return std::nullopt;
    // An empty datagram still counts as a reply, with raw empty; one over 512 bytes is cut to 512.
    b.resize(static_cast<std::size_t>(n));
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    return reply_bytes{b, dotted};
}

// The default destination follows from the address the socket is bound to. True means the kernel
// accepted the datagram, not that the daemon has read it.
bool sandbox::send(int sock, const bytes& datagram, const std::string& daemon_address) {
    sockaddr_in self{};
    socklen_t n = sizeof self;
    getsockname(sock, reinterpret_cast<sockaddr*>(&self), &n);
    bool on_beta = self.sin_addr.s_addr == inet(BETA, 0).sin_addr.s_addr;
    std::string at = !daemon_address.empty() ? daemon_address : on_beta ? ALPHA : "127.0.0.1";
    sockaddr_in to = inet(at, TALK_PORT);
    return sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
}

std::optional<reply_bytes> sandbox::exchange(int sock, const bytes& datagram, std::chrono::milliseconds timeout) {
    if (!send(sock, datagram)) return std::nullopt;
    return receive(sock, timeout);
}

pid_t sandbox::announcing_child() {
    std::string children =
        "/proc/" + std::to_string(daemon_pid) + "/task/" + std::to_string(daemon_pid) + "/children";
    pid_t child = 0;
    support::wait_until(
        [&] {
            // The file lists pids separated by spaces and atoi stops at the first: "123 130" gives
            // 123. An unreadable or empty file gives 0, so the wait goes on.
            child = std::atoi(support::read_file(children).value_or("0").c_str());
            return child > 0;
        },
        std::chrono::seconds(5));
    return child;
}

std::string sandbox::debug_log() const { return support::read_file("/var/log/rallon.log").value_or(""); }
std::string sandbox::packet_log() const { return support::read_file("/var/log/rallon.packets").value_or(""); }

::testing::AssertionResult logged(sandbox& s, int level, const std::string& text, std::chrono::milliseconds timeout) {
    // Only the one line returned for the text is judged; if its level or pid is wrong, the check
    // fails without waiting for another.
    auto line = s.log->wait_for_message(text, timeout);
    if (!line) return ::testing::AssertionFailure() << "no log line \"" << text << "\"; got:\n" << s.log->dump();
    if (line->level != level || line->tag != "rallon" || line->facility != 3 ||
        line->pid != s.daemon_pid)
        return ::testing::AssertionFailure() << "\"" << text << "\" logged as " << line->raw << " (wanted level "
                                             << level << ", tag rallon, facility daemon, the daemon's pid)";
    return ::testing::AssertionSuccess();
}

std::function<bool()> refuse_call(long number, std::optional<long> first_argument, int error) {
    return [number, first_argument, error]() {
        auto nr = static_cast<std::uint32_t>(number);
        // Only 32 bits are compared, so a first argument of -1 is matched as 0xffffffff.
        auto arg = static_cast<std::uint32_t>(first_argument.value_or(0));
        // Without a first argument to match, the argument test always jumps
        // to the refusal.
        std::uint8_t arg_mismatch = first_argument ? 1 : 0;
        // Jumps count the instructions to skip. Another call number skips 3, to the final allow.
        // With an argument to match, a mismatch skips 1, also to the allow, and a match falls
        // through to the refusal; with none, arg_mismatch is 0 and both outcomes fall through.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arg, 0, arg_mismatch),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // The first prctl lets a process without privileges install a filter, so it must precede
        // the second. The filter outlives exec and is inherited by children the daemon forks.
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    };
}

}  // namespace rtest
