// libFuzzer target: arbitrary datagrams through the daemon's checks and its
// request processing, from a buffer, with the table kept from one input to
// the next.  The first input byte picks the sender (and the address of ours
// the datagram came to, or none); the rest is the datagram.
//
// It runs inside namespaces of its own, made at start: an empty network
// (loopback only, so no reply can leave), a tmpfs /dev whose one terminal
// discards what it is sent, private login records, /etc/hosts and a
// /var/log with both trace files, so that every path of the daemon,
// announcements included, runs for real and nothing of the system is touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "rallon/announce.h"
#include "rallon/daemon.h"
#include "rallon/print.h"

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
    int replies = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (replies < 0) give_up("socket");
    rallon::reply_descriptor = replies;
}

struct sender_choice {
    const char* address;
    sa_family_t family;
    socklen_t length;
    const char* arrived_at;  // nullptr: the socket did not say
};

constexpr std::array<sender_choice, 6> senders = {{
    {"127.0.0.1", AF_INET, sizeof(sockaddr_in), "127.0.1.1"},  // this host, named, sent to another address of ours
    {"127.0.0.2", AF_INET, sizeof(sockaddr_in), nullptr},      // no name
    {"127.0.0.3", AF_INET, sizeof(sockaddr_in), nullptr},      // a name too long to look up
    {"10.99.0.1", AF_INET, sizeof(sockaddr_in), nullptr},      // named, not this host (no route: nothing leaves)
    {"127.0.0.1", AF_INET6, sizeof(sockaddr_in), nullptr},     // the family check
    {"127.0.0.1", AF_INET, 8, nullptr},                        // the length check
}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    build_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const sender_choice& who = senders[data[0] % senders.size()];
    sockaddr_in sender{};
    sender.sin_family = who.family;
    sender.sin_port = htons(static_cast<std::uint16_t>(1024 + data[0]));
    inet_pton(AF_INET, who.address, &sender.sin_addr);

    std::array<std::uint8_t, rallon::RECEIVE_BUFFER_SIZE> buffer{};
    std::size_t length = std::min(size - 1, buffer.size());
    std::memcpy(buffer.data(), data + 1, length);
    std::optional<in_addr> arrived_at;
    if (who.arrived_at != nullptr) {
        arrived_at.emplace();
        inet_pton(AF_INET, who.arrived_at, &*arrived_at);
    }
    rallon::judge_datagram(buffer, length, sender, who.length, arrived_at);
    return 0;
}
