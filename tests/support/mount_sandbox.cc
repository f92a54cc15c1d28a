#include "support/mount_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("mount_sandbox: " + what + ": " + strerror(errno));
}

void make_dirs(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + part);
        }
    }
}

}  // namespace

mount_sandbox::mount_sandbox() {
    old_ns_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (old_ns_ < 0 || old_cwd_ < 0) fail("open /proc/self/ns/mnt");
    if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    // Nothing done in here may propagate back to the real system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
}

mount_sandbox::~mount_sandbox() {
    if (old_ns_ >= 0) {
        if (setns(old_ns_, CLONE_NEWNS) != 0) perror("mount_sandbox: setns back");
        close(old_ns_);
    }
    if (old_cwd_ >= 0) {
        if (fchdir(old_cwd_) != 0) perror("mount_sandbox: fchdir back");
        close(old_cwd_);
    }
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

}  // namespace support
