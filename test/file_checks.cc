#include "test/file_checks.h"

#include <unistd.h>

#include <cerrno>

namespace {

// The access rule asks for the effective user id once per run.
bool euid_known;
uid_t cached_euid;

uid_t effective_uid() {
    if (!euid_known) {
        cached_euid = geteuid();
        euid_known = true;
    }
    return cached_euid;
}

}  // namespace

bool stat_operand(const char* name, struct stat* status) {
    if (*name == '\0') {
        errno = ENOENT;
        return false;
    }
    return stat(name, status) == 0;
}

bool effective_access(const char* name, int access_mode) {
    struct stat status;
    if (!stat_operand(name, &status)) return false;
    mode_t mode = static_cast<mode_t>(access_mode);
    uid_t euid = effective_uid();
    if (euid == 0) {
        if ((mode & 1) == 0) return true;  // read and write are never refused
        if (status.st_mode & 0111) return true;
        // No execute bit at all: the class rule below refuses.
    }
    // group_member() of the C library looks at the supplementary groups
    // alone, so the effective group is asked for first.
    mode_t bit;
    if (euid == status.st_uid)
        bit = mode << 6;
    else if (status.st_gid == getegid() || group_member(status.st_gid))
        bit = mode << 3;
    else
        bit = mode;
    return (status.st_mode & bit) != 0;
}

bool file_modification_time(const char* name, time_t* seconds) {
    struct stat status;
    if (!stat_operand(name, &status)) return false;
    *seconds = status.st_mtime;
    return true;
}

bool same_file(const char* first, const char* second) {
    struct stat a, b;
    return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}
