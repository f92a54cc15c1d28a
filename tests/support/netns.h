// Test hosts: network namespaces made by the test, joined by a veth pair.
// Addresses given to them exist only inside those namespaces, so traffic
// between them never leaves the machine.  Needs root and iproute2's `ip`.
#pragma once

#include <string>

namespace support {

// A named network namespace with its loopback up; deleted by the destructor.
struct netns {
    std::string name;
    int fd = -1;  // /run/netns/NAME, for setns
    explicit netns(const std::string& tag);
    ~netns();
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;
    // Runs a shell command inside this namespace; returns its exit status.
    int exec(const std::string& command) const;
};

// Two hosts joined by veth: a.iface holds addr_a, b.iface holds addr_b (both
// "A.B.C.D", on a /24).
struct host_pair {
    netns a, b;
    std::string iface_a, iface_b;
    std::string addr_a, addr_b;
    host_pair(const std::string& addr_a, const std::string& addr_b);
    std::string mac_a() const;  // "aa:bb:..." of a's interface
};

// Moves the calling thread (the test process) into a network namespace and
// back on destruction.  Sockets made meanwhile stay in that namespace.
struct netns_enter {
    explicit netns_enter(const netns& ns);
    ~netns_enter();
    netns_enter(const netns_enter&) = delete;

private:
    int old_ = -1;
};

// Runs a shell command and returns its exit status (throws nothing).
int sh(const std::string& command);

}  // namespace support
