// The lock-file protocol.  A database is locked by a hard link named
// "%s.lock" to a file of this process ("%s.<pid>") that holds its process id;
// the link's atomic creation is the only exclusion between processes, and a
// lock whose owner is dead is broken by the next process that meets it.
#include <fcntl.h>
#include <shadow.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "quillet/commonio.h"
#include "quillet/commonio_parts.h"

namespace {

constexpr int lock_attempts = 15;

// The process-wide depth of the password-file lock taken for databases that
// ask for it.
int system_lock_depth;

// After linking the lock to temp, only a link count of two proves that the
// lock is this process's: on some network file systems link reports
// failure after succeeding, or the reverse.
bool counts_two_links(const char* temp) {
    struct stat st;
    if (stat(temp, &st) == 0 && st.st_nlink == 2) return true;
    errno = EEXIST;
    return false;
}

// Writes this process's id and a zero byte into a new file temp.  The
// contents are made durable before the file is linked as the lock: the
// directory fsync of a later write-back makes the link durable, and a lock
// that came back empty after a power cut would name no process and so never
// be broken.
bool write_lock_attempt(const char* temp) {
    int fd = open(temp, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char pid_text[32];
    int length = snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(getpid()));
    bool written = cio_write_all(fd, pid_text, static_cast<size_t>(length) + 1) && fsync(fd) == 0;
    if (close(fd) != 0) written = false;
    if (!written) {
        errno_keeper keep;
        unlink(temp);
    }
    return written;
}

bool take_lock_file(const char* temp, const char* lock) {
    if (!write_lock_attempt(temp)) return false;
    auto finish = [temp](bool ok) {
        errno_keeper keep;
        unlink(temp);
        return ok;
    };
    if (link(temp, lock) == 0) return finish(counts_two_links(temp));
    if (errno != EEXIST) return finish(false);

    // A lock file exists: find out whether its owner is still alive.
    int lock_fd = open(lock, O_RDWR | O_CLOEXEC);
    if (lock_fd < 0) {
        errno = EINVAL;
        return finish(false);
    }
    struct stat held;
    char owner_text[32];
    bool stat_ok = fstat(lock_fd, &held) == 0;
    ssize_t got = read(lock_fd, owner_text, sizeof owner_text - 1);
    close(lock_fd);
    if (!stat_ok || got <= 0) {
        errno = EINVAL;
        return finish(false);
    }
    owner_text[got] = '\0';
    // Read as 64 bits: a 32-bit long would saturate a number beyond any
    // process id at INT_MAX, which then looks like a dead owner.
    long long owner = strtoll(owner_text, nullptr, 10);
    // 0, a negative number (a process group for kill) or one beyond any
    // process id names no process: such a lock is never removed.
    if (owner <= 0 || owner > INT_MAX) {
        errno = EINVAL;
        return finish(false);
    }
    // EPERM means the process exists and belongs to someone else.
    if (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) {
        errno = EEXIST;
        return finish(false);
    }

    // The owner is gone.  Remove the lock only if it is still the file that
    // was read: another process may have broken it and taken it meanwhile.
    struct stat now;
    if (lstat(lock, &now) == 0 && !cio_same_file(now, held)) {
        errno = EEXIST;
        return finish(false);
    }
    if (unlink(lock) != 0) return finish(false);
    return finish(link(temp, lock) == 0 && counts_two_links(temp));
}

}  // namespace

int cio_lock_once(cio_database* db) {
    if (db->locked) return 1;
    char temp[cio_path_size], lock[cio_path_size];
    char pid_suffix[32];
    snprintf(pid_suffix, sizeof pid_suffix, ".%ld", static_cast<long>(getpid()));
    if (!cio_derive_name(temp, db, pid_suffix) || !cio_derive_name(lock, db, ".lock")) return 0;
    if (!take_lock_file(temp, lock)) return 0;
    db->locked = true;
    return 1;
}

int cio_lock(cio_database* db) {
    if (db->use_system_lock) {
        bool took = false;
        if (system_lock_depth == 0) {
            if (lckpwdf() == -1) return 0;
            took = true;
        }
        if (cio_lock_once(db)) {
            ++system_lock_depth;
            return 1;
        }
        if (took) {
            errno_keeper keep;
            ulckpwdf();
        }
        return 0;
    }
    int error = 0;
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        if (attempt > 0) sleep(1);
        if (cio_lock_once(db)) return 1;
        error = errno;
        // Only the superuser waits for a lock to be given up.
        if (geteuid() != 0) break;
    }
    errno = error;
    return 0;
}

int cio_unlock(cio_database* db) {
    if (db->is_open) {
        db->read_only = true;
        if (!cio_close(db)) return 0;
    }
    if (!db->locked) {
        errno = EINVAL;
        return 0;
    }
    db->locked = false;
    char lock[cio_path_size];
    if (cio_derive_name(lock, db, ".lock")) unlink(lock);
    if (db->use_system_lock && system_lock_depth > 0 && --system_lock_depth == 0) ulckpwdf();
    return 1;
}
