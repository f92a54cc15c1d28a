// Closing a database, and writing it back when it changed: a backup copy of
// the file as it was opened, the new contents in a temporary file with the
// file's owner and mode, then an atomic rename over the file.  Each step is
// made durable before the next one depends on it, so that after a power cut
// at any moment the file is either the old one or the new one, and whenever
// the new one is in place the old one is in the backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quillet/commonio.h"
#include "quillet/commonio_parts.h"

namespace {

constexpr size_t copy_buffer_size = 1 << 20;
constexpr size_t copy_chunk_size = 1 << 30;
constexpr size_t stream_buffer_size = 1 << 20;

// fsync of the directory that holds path, which makes a name made or
// changed in it durable.
bool sync_directory(const char* path) {
    char dir[cio_path_size];
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
    } else {
        size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        memcpy(dir, path, length);
        dir[length] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    errno_keeper keep;
    close(fd);
    return ok;
}

enum class copy_outcome { done, failed, unsupported };

// Copies the whole source to out inside the kernel, which spares moving
// every byte through this process.  A file system or kernel that cannot do
// that for these two files says so before anything is copied.
copy_outcome copy_in_kernel(int source, int out) {
    loff_t offset = 0;
    for (;;) {
        ssize_t n = copy_file_range(source, &offset, out, nullptr, copy_chunk_size, 0);
        if (n > 0) continue;
        if (n == 0) return copy_outcome::done;
        if (errno == EINTR) continue;
        bool refused = errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP;
        return offset == 0 && refused ? copy_outcome::unsupported : copy_outcome::failed;
    }
}

bool copy_through_buffer(int source, int out) {
    char* buffer = static_cast<char*>(malloc(copy_buffer_size));
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    bool ok = true;
    for (off_t offset = 0; ok;) {
        ssize_t n = pread(source, buffer, copy_buffer_size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = cio_write_all(out, buffer, static_cast<size_t>(n));
        offset += n;
    }
    errno_keeper keep;
    free(buffer);
    return ok;
}

// Opens the backup for a byte copy of the file st describes, empty; a new
// backup is readable by its owner alone.  -1 on failure.
int open_backup(const char* backup, const struct stat& st) {
    mode_t old_mask = umask(077);
    int out = open(backup, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // A backup name that leads to the database itself (a hard or symbolic
    // link) is no backup: truncating it would empty the database.
    struct stat existing;
    if (out >= 0 && fstat(out, &existing) == 0 && cio_same_file(existing, st)) {
        close(out);
        unlink(backup);
        out = open(backup, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    umask(old_mask);
    if (out < 0) return -1;
    if (ftruncate(out, 0) != 0) {
        errno_keeper keep;
        close(out);
        return -1;
    }
    return out;
}

// Makes the backup a durable byte copy of the open file that st describes,
// with its access and modification times: its bytes by an fsync, its name
// by one of the directory.
bool make_backup(const cio_database* db, const struct stat& st) {
    char backup[cio_path_size];
    if (!cio_derive_name(backup, db, "-")) return false;
    int out = open_backup(backup, st);
    if (out < 0) return false;
    bool ok = true;
    switch (copy_in_kernel(db->fd, out)) {
        case copy_outcome::done: break;
        case copy_outcome::failed: ok = false; break;
        case copy_outcome::unsupported: ok = copy_through_buffer(db->fd, out); break;
    }
    if (ok) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
        ok = fsync(out) == 0;
    }
    if (!ok) {
        errno_keeper keep;
        close(out);
        return false;
    }
    return close(out) == 0 && sync_directory(backup);
}

// Creates name with no permissions at all, then gives it the owner, group
// and mode (without execute, set-id, sticky and world-write bits) of the
// file it will replace, before anything is written to it.
FILE* create_like(const char* name, const struct stat& st) {
    // Always a new file: a temporary file left behind, or a link planted
    // under its name, is replaced and never written through.
    if (unlink(name) != 0 && errno != ENOENT) return nullptr;
    mode_t old_mask = umask(0777);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    umask(old_mask);
    if (fd < 0) return nullptr;
    FILE* stream = nullptr;
    if (fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, st.st_mode & 0664) == 0) stream = fdopen(fd, "w");
    if (!stream) {
        errno_keeper keep;
        close(fd);
        unlink(name);
        return nullptr;
    }
    return stream;
}

// Every line in list order: a changed one from its record, any other from
// its text as read.
bool write_lines(const cio_database* db, FILE* stream) {
    for (const cio_line* line = db->head; line; line = line->next) {
        if (line->changed) {
            if (db->ops->write_record(line->record, stream) != 0) return false;
        } else if (line->has_text) {
            std::string_view text(line->text, line->text_size);
            if (db->ops->write_text(text, stream) == EOF) return false;
            if (fx_needs_line_guard(text) && db->ops->write_text(fx_line_guard, stream) == EOF) return false;
            if (putc_unlocked('\n', stream) == EOF) return false;
        }
    }
    return true;
}

// Writes the list to the temporary file and makes it durable; every step
// runs, and any failure fails the whole with the errno of the first one.
// The stream writes in large pieces where memory allows: with its own
// buffer it would write a page at a time.
bool write_temporary(const cio_database* db, FILE* stream) {
    std::unique_ptr<char, decltype(&free)> buffer(static_cast<char*>(malloc(stream_buffer_size)), free);
    if (buffer) setvbuf(stream, buffer.get(), _IOFBF, stream_buffer_size);
    bool ok = write_lines(db, stream);
    int error = ok ? 0 : (errno ? errno : EIO);
    auto step = [&](bool done) {
        if (!done && ok) {
            ok = false;
            error = errno;
        }
    };
    step(fflush(stream) == 0);
    step(fsync(fileno(stream)) == 0);
    step(fclose(stream) == 0);
    if (!ok) errno = error;
    return ok;
}

}  // namespace

int cio_close(cio_database* db) {
    if (!db->is_open) {
        errno = EINVAL;
        return 0;
    }
    db->is_open = false;
    auto fail = [db] {
        errno_keeper keep;
        cio_release(db);
        return 0;
    };
    if (!db->changed || db->read_only) {
        cio_release(db);
        return 1;
    }

    struct stat st {};
    st.st_mode = 0400;
    if (db->fd >= 0) {
        if (fstat(db->fd, &st) != 0) return fail();
        // Something that rewrote the file in place since it was read, the
        // lock ignored, would be lost without a trace in the write-back.
        const struct stat& loaded = db->storage->loaded;
        if (st.st_size != loaded.st_size || st.st_mtim.tv_sec != loaded.st_mtim.tv_sec ||
            st.st_mtim.tv_nsec != loaded.st_mtim.tv_nsec) {
            errno = ESTALE;
            return fail();
        }
        if (!make_backup(db, st)) return fail();
    }

    char temp[cio_path_size];
    if (!cio_derive_name(temp, db, "+")) return fail();
    FILE* stream = create_like(temp, st);
    if (!stream) return fail();
    if (!write_temporary(db, stream)) {
        errno_keeper keep;
        unlink(temp);
        return fail();
    }
    if (rename(temp, db->path) != 0) return fail();
    // Only once the new name is on disk may a caller drop what the old file
    // made redundant (the command deletes the shadow file next).
    if (!sync_directory(db->path)) return fail();
    cio_release(db);
    return 1;
}
