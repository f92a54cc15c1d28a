#include "support/mount_sandbox.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/files.h"
#include "support/leftovers.h"

namespace support {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("mount_sandbox: " + what + ": " + strerror(errno));
}

// A mount point that is missing is made only inside a tmpfs (one of the
// sandbox's own, or the system's /run) or a test's temporary directory:
// anywhere else it would be a new file on the real system, left there after
// the test.
void may_create(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string parent = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    const std::string test_dirs = temp_dir_prefix();
    if (parent.compare(0, test_dirs.size(), test_dirs) == 0) return;
    struct statfs fs;
    if (statfs(parent.c_str(), &fs) != 0) fail("statfs " + parent);
    if (fs.f_type != TMPFS_MAGIC) {
        errno = ENOENT;
        fail("no " + path + " to mount over, and " + parent + " is no tmpfs to make it in");
    }
}

void make_dirs(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (access(part.c_str(), F_OK) == 0) continue;
            may_create(part);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + part);
        }
    }
}

}  // namespace

mount_sandbox::mount_sandbox() {
    // The guardian must see the system's mounts, not this sandbox's.
    start_guardian();
    old_ns_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (old_ns_ < 0 || old_cwd_ < 0) {
        leave();
        fail("open /proc/self/ns/mnt");
    }
    if (unshare(CLONE_NEWNS) != 0) {
        leave();
        fail("unshare(CLONE_NEWNS)");
    }
    ns_fd_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (ns_fd_ >= 0) note_mount_namespace(ns_fd_);
    // Nothing done in here may propagate back to the real system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        int e = errno;
        leave();
        errno = e;
        fail("make / private");
    }
}

mount_sandbox::~mount_sandbox() { leave(); }

// Back to the namespace and directory the test came from; also for a
// sandbox whose set-up failed half-way, which no destructor ends.
void mount_sandbox::leave() {
    if (old_ns_ >= 0) {
        if (setns(old_ns_, CLONE_NEWNS) != 0) perror("mount_sandbox: setns back");
        close(old_ns_);
        old_ns_ = -1;
    }
    if (old_cwd_ >= 0) {
        if (fchdir(old_cwd_) != 0) perror("mount_sandbox: fchdir back");
        close(old_cwd_);
        old_cwd_ = -1;
    }
    struct stat st;
    if (ns_fd_ >= 0 && fstat(ns_fd_, &st) == 0) {
        // A process the test started in here and left (a daemon, the child
        // of a shell) keeps the sandbox's mounts alive.
        end_processes_in({"mnt:[" + std::to_string(st.st_ino) + "]"});
        forget_mount_namespace(ns_fd_);
    }
    if (ns_fd_ >= 0) close(ns_fd_);
    ns_fd_ = -1;
}

void mount_sandbox::tmpfs(const std::string& dir, const std::string& options) {
    make_dirs(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, options.c_str()) != 0) fail("tmpfs " + dir);
}

void mount_sandbox::bind(const std::string& src, const std::string& dst, bool read_only) {
    struct stat st;
    if (stat(src.c_str(), &st) != 0) fail("stat " + src);
    if (S_ISDIR(st.st_mode)) {
        make_dirs(dst);
    } else if (access(dst.c_str(), F_OK) != 0) {
        may_create(dst);
        int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) fail("create " + dst);
        close(fd);
    }
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + src + " " + dst);
    if (read_only &&
        mount(nullptr, dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        fail("remount read-only " + dst);
}

void mount_sandbox::devpts(const std::string& dir) {
    make_dirs(dir);
    if (mount("devpts", dir.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
        fail("devpts " + dir);
}

void mount_sandbox::overlay(const std::string& dir, const std::string& scratch) {
    const std::string upper = scratch + "/upper", work = scratch + "/work";
    for (const std::string& d : {upper, work})
        if (mkdir(d.c_str(), 0755) != 0) fail("mkdir " + d);
    const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) fail("overlay " + dir);
}

}  // namespace support
