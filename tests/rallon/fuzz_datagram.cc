// libFuzzer target: arbitrary datagrams sent over real sockets to the
// daemon's receive step, so that every input goes through the receive, the
// sender's address, the arrival address in the control data and the reply,
// with the table kept from one input to the next.  The first input byte
// picks the socket the daemon serves, the sender and the address the
// datagram is sent to; the rest is the datagram.
//
// It runs inside namespaces of its own, made at start: an empty network
// (loopback only, so no reply can leave), a tmpfs /dev whose terminals
// discard what they are sent, private login records, /etc/hosts and a
// /var/log with both trace files, so that every path of the daemon,
// announcements included, runs for real and nothing of the system is touched.
// The daemon forks its announcing child as it always does; the link wraps
// announce so that the child's work runs here as well, where the fuzzer sees
// its coverage and any sanitizer report.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rallon/announce.h"
#include "rallon/config.h"
#include "rallon/daemon.h"
#include "rallon/print.h"
#include "rallon/talk.h"

namespace {

[[noreturn]] void give_up(const char* what) {
    std::perror(what);
    std::_Exit(1);
}

void write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text, std::strlen(text)) < 0) give_up(path);
    close(fd);
}

void bind_over(const char* from, const char* to) {
    if (mount(from, to, nullptr, MS_BIND, nullptr) != 0) give_up(to);
}

void loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) give_up("lo");
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) give_up("lo up");
    close(fd);
}

void login(const char* user, const char* line) {
    utmp u{};
    u.ut_type = USER_PROCESS;
    u.ut_pid = 1;
    std::strncpy(u.ut_user, user, sizeof u.ut_user);
    std::strncpy(u.ut_line, line, sizeof u.ut_line);
    std::strncpy(u.ut_id, line + std::strlen(line) - 2, sizeof u.ut_id);
    setutent();
    if (pututline(&u) == nullptr) give_up("pututline");
    endutent();
}

void build_sandbox() {
    if (geteuid() != 0) {
        std::fprintf(stderr, "fuzz_datagram: needs root for its namespaces; skipped\n");
        std::_Exit(77);
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) give_up("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("private /");
    loopback_up();
    if (sethostname("alpha", 5) != 0) give_up("sethostname");

    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=0755,size=4m") != 0) give_up("/run");
    mkdir("/run/etc", 0755);
    write_text("/run/etc/hosts",
               "127.0.0.1 localhost\n10.99.0.1 faraway\n127.0.0.3 " 
               "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\n");
    write_text("/run/etc/nsswitch.conf", "hosts: files\n");
    write_text("/run/etc/host.conf", "");
    bind_over("/run/etc/hosts", "/etc/hosts");
    bind_over("/run/etc/nsswitch.conf", "/etc/nsswitch.conf");
    bind_over("/run/etc/host.conf", "/etc/host.conf");
    write_text("/run/utmp", "");
    login("alice", "ttyfz");
    login("carol", "ttyfz2");
    login("bob", "pts/404");

    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) give_up("/dev");
    // Terminals that take every banner and keep none: copies of the null device.
    if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod("/dev/urandom", S_IFCHR | 0666, makedev(1, 9)) != 0 ||
        mknod("/dev/ttyfz", S_IFCHR | 0620, makedev(1, 3)) != 0 ||
        mknod("/dev/ttyfz2", S_IFCHR | 0600, makedev(1, 3)) != 0)
        give_up("mknod");
    chmod("/dev/ttyfz", 0620);
    chmod("/dev/ttyfz2", 0600);
    if (chdir(rallon::DEVICE_DIR) != 0) give_up("chdir");

    if (mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID, "mode=0755,size=2m") != 0) give_up("/var/log");
    write_text(rallon::DEBUG_LOG_PATH, "");
    write_text(rallon::PACKET_LOG_PATH, "");
    rallon::debug_open_logs(1, 1);

    if (!rallon::read_local_host_name()) give_up("gethostname");
}

// libFuzzer writes what it finds and reads relative corpus paths after this
// target has moved into the device directory, where the daemon works: such
// paths are made absolute first, and findings go to the directory the fuzzer
// was started in unless told otherwise.
void keep_paths_absolute(int* argc, char*** argv) {
    static std::vector<std::string> words;
    static std::vector<char*> pointers;
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) give_up("getcwd");
    auto absolute = [&](const std::string& path) {
        return path.empty() || path[0] == '/' ? path : std::string(here) + "/" + path;
    };
    words.push_back((*argv)[0]);
    words.push_back(std::string("-artifact_prefix=") + here + "/");
    for (int i = 1; i < *argc; ++i) {
        std::string word = (*argv)[i];
        if (word.empty() || word[0] != '-') {
            words.push_back(absolute(word));
            continue;
        }
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
            std::size_t n = std::strlen(flag);
            if (word.compare(0, n, flag) == 0) word = flag + absolute(word.substr(n));
        }
        words.push_back(word);
    }
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(words.size());
    *argv = pointers.data();
}

int udp_socket(int family) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) give_up("socket");
    return fd;
}

void set_option(int fd, int level, int name) {
    int on = 1;
    if (setsockopt(fd, level, name, &on, sizeof on) != 0) give_up("setsockopt");
}

sockaddr_in ipv4(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) give_up(address);
    return a;
}

void bind_to(int fd, const void* address, socklen_t length) {
    if (bind(fd, static_cast<const sockaddr*>(address), length) != 0) give_up("bind");
}

// The sockets the daemon may be started on.  Each IPv4 one listens on a port
// of its own on every address; what it says of a datagram's arrival differs.
enum receiver_kind : int {
    ASKED,        // arrival addresses asked for at start, as the daemon does
    NEVER_ASKED,  // no arrival addresses: replies as the kernel routes them
    ASKED_LATE,   // asked once the datagram waits: it names only where it was sent
    CROWDED,      // more control data than the daemon has room for: cut off
    TIMESTAMPED,  // the arrival address after a time stamp
    IPV6,         // senders' addresses too long for IPv4
    LOCAL,        // a local datagram socket: addresses of another family
    RECEIVER_KINDS
};

struct receiver {
    int fd;
    std::uint16_t port;
};

std::array<receiver, RECEIVER_KINDS> receivers;

// IPv4 senders: this host by name, an address without a name, one whose
// name is too long to look up, and a named host elsewhere (sent from with a
// transparent socket; no route leads back, so its replies fail).
constexpr std::array<const char*, 4> sender_addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "10.99.0.1"};
// Where an IPv4 datagram is sent: this host, its other address, and the
// loopback network's broadcast address, from which no reply can be sent.
constexpr std::array<const char*, 3> destinations = {"127.0.0.1", "127.0.1.1", "127.255.255.255"};
constexpr std::size_t BROADCAST = 2;

std::array<int, sender_addresses.size()> senders;
int ipv6_sender;
int unnamed_local_sender;
int named_local_sender;  // an address exactly as long as an IPv4 one
sockaddr_un local_address;
socklen_t local_address_length;

void make_sockets() {
    for (int kind = ASKED; kind <= TIMESTAMPED; ++kind) {
        int fd = udp_socket(AF_INET);
        std::uint16_t port = static_cast<std::uint16_t>(5180 + kind);
        sockaddr_in any = ipv4("0.0.0.0", port);
        bind_to(fd, &any, sizeof any);
        receivers[kind] = {fd, port};
    }
    // The daemon's own request, on the socket it serves.
    if (dup2(receivers[ASKED].fd, 0) != 0) give_up("dup2");
    rallon::ask_for_arrival_addresses();
    set_option(receivers[CROWDED].fd, SOL_SOCKET, SO_TIMESTAMP);
    set_option(receivers[CROWDED].fd, IPPROTO_IP, IP_PKTINFO);
    set_option(receivers[CROWDED].fd, IPPROTO_IP, IP_RECVTTL);
    set_option(receivers[CROWDED].fd, IPPROTO_IP, IP_RECVTOS);
    set_option(receivers[CROWDED].fd, IPPROTO_IP, IP_RECVORIGDSTADDR);
    set_option(receivers[TIMESTAMPED].fd, SOL_SOCKET, SO_TIMESTAMP);
    set_option(receivers[TIMESTAMPED].fd, IPPROTO_IP, IP_PKTINFO);

    int v6 = udp_socket(AF_INET6);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(5190);
    any6.sin6_addr = in6addr_any;
    bind_to(v6, &any6, sizeof any6);
    receivers[IPV6] = {v6, 5190};
    ipv6_sender = udp_socket(AF_INET6);
    sockaddr_in6 loopback6 = any6;
    loopback6.sin6_port = htons(5191);
    loopback6.sin6_addr = in6addr_loopback;
    bind_to(ipv6_sender, &loopback6, sizeof loopback6);

    // Abstract names: nothing appears in a file system.
    int local = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    local_address.sun_family = AF_UNIX;
    std::memcpy(local_address.sun_path, "\0rallon-fuzz", 12);
    local_address_length = offsetof(sockaddr_un, sun_path) + 12;
    if (local < 0) give_up("socket");
    bind_to(local, &local_address, local_address_length);
    receivers[LOCAL] = {local, 0};
    unnamed_local_sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    named_local_sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (unnamed_local_sender < 0 || named_local_sender < 0) give_up("socket");
    sockaddr_un named{};
    named.sun_family = AF_UNIX;
    std::memcpy(named.sun_path, "\0rallon-fuzz-s", 14);
    static_assert(offsetof(sockaddr_un, sun_path) + 14 == sizeof(sockaddr_in));
    bind_to(named_local_sender, &named, sizeof(sockaddr_in));

    for (std::size_t i = 0; i < senders.size(); ++i) {
        int fd = udp_socket(AF_INET);
        set_option(fd, SOL_SOCKET, SO_BROADCAST);
        set_option(fd, IPPROTO_IP, IP_TRANSPARENT);
        sockaddr_in from = ipv4(sender_addresses[i], static_cast<std::uint16_t>(1024 + i));
        bind_to(fd, &from, sizeof from);
        senders[i] = fd;
    }
}

// Waits, bounded, for the datagram sent to fd; false if none came.
bool arrived(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1;
}

// Takes every reply waiting at fd.  The daemon sends each reply from the
// address the datagram was sent to whenever the socket told it that
// address; a reply from another address is a fault.
void take_replies(int fd, const sockaddr_in* must_come_from) {
    std::array<std::uint8_t, 512> reply;
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return;
        if (must_come_from != nullptr && (from.sin_addr.s_addr != must_come_from->sin_addr.s_addr ||
                                          from.sin_port != must_come_from->sin_port)) {
            char got[INET_ADDRSTRLEN], wanted[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, got, sizeof got);
            inet_ntop(AF_INET, &must_come_from->sin_addr, wanted, sizeof wanted);
            std::fprintf(stderr, "fuzz_datagram: reply from %s:%u, sent to %s:%u\n", got, ntohs(from.sin_port),
                         wanted, ntohs(must_come_from->sin_port));
            std::abort();
        }
    }
}

// One datagram to the daemon on the receiver the selector picks; then the
// daemon's receive step, with that receiver as its socket.
void serve(std::uint8_t selector, const std::uint8_t* datagram, std::size_t length) {
    auto kind = static_cast<receiver_kind>(selector % RECEIVER_KINDS);
    unsigned rest = selector / RECEIVER_KINDS;
    const receiver& r = receivers[kind];
    int sender = -1;
    ssize_t sent = -1;
    sockaddr_in destination{};
    bool reply_from_destination = false;
    if (kind == LOCAL) {
        sender = rest % 2 ? named_local_sender : unnamed_local_sender;
        sent = sendto(sender, datagram, length, 0, reinterpret_cast<const sockaddr*>(&local_address),
                      local_address_length);
    } else if (kind == IPV6) {
        sender = ipv6_sender;
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(r.port);
        to.sin6_addr = in6addr_loopback;
        sent = sendto(sender, datagram, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
        std::size_t d = (rest / senders.size()) % destinations.size();
        sender = senders[rest % senders.size()];
        destination = ipv4(destinations[d], r.port);
        reply_from_destination = (kind == ASKED || kind == TIMESTAMPED) && d != BROADCAST;
        sent = sendto(sender, datagram, length, 0, reinterpret_cast<const sockaddr*>(&destination),
                      sizeof destination);
    }
    if (sent < 0 || !arrived(r.fd)) {
        std::fprintf(stderr, "fuzz_datagram: a datagram to socket %d did not arrive\n", static_cast<int>(kind));
        std::abort();
    }
    if (dup2(r.fd, 0) != 0) give_up("dup2");
    if (kind == ASKED_LATE) rallon::ask_for_arrival_addresses();
    rallon::handle_datagram();
    if (kind == ASKED_LATE) {
        int off = 0;
        setsockopt(r.fd, IPPROTO_IP, IP_PKTINFO, &off, sizeof off);
    }
    take_replies(sender, reply_from_destination ? &destination : nullptr);
}

}  // namespace

// The link sends the daemon's calls of announce here: the child's work is
// done in this process, where the fuzzer watches it, and then announce
// forks its child as ever.
extern "C" int __real__ZN6rallon8announceERKNS_12talk_requestEPKc(const rallon::talk_request& request,
                                                                 const char* remote_host);
extern "C" int __wrap__ZN6rallon8announceERKNS_12talk_requestEPKc(const rallon::talk_request& request,
                                                                 const char* remote_host) {
    int here = rallon::ring_terminal(request, remote_host);
    int answer = __real__ZN6rallon8announceERKNS_12talk_requestEPKc(request, remote_host);
    if (answer != here) {
        std::fprintf(stderr, "fuzz_datagram: the child answered %d, the same work here %d\n", answer, here);
        std::abort();
    }
    return answer;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    keep_paths_absolute(argc, argv);
    build_sandbox();
    make_sockets();
    // Replies leave from the socket the datagram came in on, as the
    // super-server's socket is both descriptors.
    rallon::reply_descriptor = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    serve(data[0], data + 1, size - 1);
    return 0;
}
