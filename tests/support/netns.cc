/*
 * Creates network namespaces by running `ip` through the shell and removes them again, together
 * with the processes still inside. Each namespace keeps an open descriptor: remove() identifies
 * leftover processes through it, and netns_enter passes it to setns. host_pair builds two
 * namespaces and then a veth link between them. If a later step throws, its members a and b are
 * destroyed and clean up after themselves.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/files.h"
#include "support/leftovers.h"

namespace support {

namespace {
std::atomic<int> serial{0};
// The counter is shared by namespaces and interfaces. With pid 1234567, a first host_pair gets
// orv-a34567x0 and orv-b34567x1, then va34567x2 and vb34567x2.
std::string unique(const std::string& tag) {
    return tag + std::to_string(getpid() % 100000) + "x" + std::to_string(serial++);
}

// Processes left in the namespace (a daemon that a super-server started)
// would keep it, and its interfaces, after its name is gone.
void remove(const std::string& name, int fd) {
    struct stat st;
    // The inode number forms the name that /proc/PID/ns/net links show, so it must be read while
    // fd is still open.
    if (fd >= 0 && fstat(fd, &st) == 0) end_processes_in({"net:[" + std::to_string(st.st_ino) + "]"});
    if (fd >= 0) close(fd);
    sh("ip netns del " + name + " 2>/dev/null");
    forget_netns(name);
}

}  // namespace

int sh(const std::string& command) {
    int rc = system(command.c_str());
    if (rc == -1) return -1;
    // A command killed by a signal maps to 128 plus its number, as in a shell: SIGKILL gives 137.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

netns::netns(const std::string& tag) : name("orv-" + unique(tag)) {
    // Noted first: the test may end at any moment once the name exists.
    note_netns(name);
    try {
        if (sh("ip netns add " + name) != 0) throw std::runtime_error("ip netns add " + name + " failed");
        fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open /run/netns/" + name + ": " + strerror(errno));
        if (exec("ip link set lo up") != 0) throw std::runtime_error("lo up in " + name + " failed");
    } catch (...) {
        // No destructor runs for a namespace half made.
        remove(name, fd);
        throw;
    }
}

netns::~netns() { remove(name, fd); }

int netns::exec(const std::string& command) const { return sh("ip netns exec " + name + " " + command); }

host_pair::host_pair(const std::string& a_addr, const std::string& b_addr)
    : a("a"), b("b"), addr_a(a_addr), addr_b(b_addr) {
    std::string id = unique("");
    iface_a = "va" + id;
    iface_b = "vb" + id;
    // The kernel allows 15 characters in an interface name.
    if (iface_a.size() > 15) iface_a.resize(15);
    if (iface_b.size() > 15) iface_b.resize(15);
    std::string cmd = "ip link add " + iface_a + " netns " + a.name + " type veth peer name " + iface_b +
                      " netns " + b.name;
    if (sh(cmd) != 0) throw std::runtime_error(cmd + " failed");
    if (a.exec("ip addr add " + addr_a + "/24 dev " + iface_a) != 0 ||
        b.exec("ip addr add " + addr_b + "/24 dev " + iface_b) != 0 ||
        a.exec("ip link set " + iface_a + " up") != 0 || b.exec("ip link set " + iface_b + " up") != 0)
        throw std::runtime_error("configuring the veth pair failed");
}

std::string host_pair::mac_a() const {
    temp_dir t;
    // The outer shell does the redirection; cat alone runs in the namespace, where `ip netns exec`
    // mounts a matching /sys.
    a.exec("cat /sys/class/net/" + iface_a + "/address > " + t.path + "/mac");
    std::string mac = read_file(t.path + "/mac").value_or("");
    while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
    return mac;
}

netns_enter::netns_enter(const netns& ns) {
    // Taken before the switch, as this handle is the way back.
    old_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ < 0 || setns(ns.fd, CLONE_NEWNET) != 0)
        throw std::runtime_error("setns into " + ns.name + ": " + strerror(errno));
}

netns_enter::~netns_enter() {
    if (old_ >= 0) {
        if (setns(old_, CLONE_NEWNET) != 0) perror("netns_enter: setns back");
        close(old_);
    }
}

}  // namespace support
