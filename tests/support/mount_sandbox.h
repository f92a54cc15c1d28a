// A private mount namespace for the test process itself.  While a
// mount_sandbox lives, the test and every program it starts see their own
// tmpfs and bind mounts over system directories (/etc, /dev, /var/log ...);
// the real system is never touched.  The destructor returns the test to the
// namespace it came from, and the private one (with its tmpfs contents)
// disappears.  Needs root; the test process must be single-threaded.
#pragma once

#include <string>

namespace support {

struct mount_sandbox {
    mount_sandbox();   // throws std::runtime_error when the namespace cannot be made
    ~mount_sandbox();
    mount_sandbox(const mount_sandbox&) = delete;
    mount_sandbox& operator=(const mount_sandbox&) = delete;

    // A new tmpfs over dir (created if missing).  options as for mount(8),
    // for example "size=64k" or "mode=0755".
    void tmpfs(const std::string& dir, const std::string& options = "mode=0755");
    // Binds src over dst (a file over a file, or a directory over a directory).
    void bind(const std::string& src, const std::string& dst, bool read_only = false);
    // Mounts a fresh devpts instance at dir (for private pseudo-terminals).
    void devpts(const std::string& dir);
    // A writable layer over dir (an overlay): dir's files show through, and
    // what is written there lands in scratch, an empty directory of the
    // test's, so that dir itself never changes.
    void overlay(const std::string& dir, const std::string& scratch);

private:
    void leave();
    int old_ns_ = -1;
    int old_cwd_ = -1;
    int ns_fd_ = -1;  // the private namespace
};

}  // namespace support
