// Opening a database: its file is read in one pass into memory, cut into
// logical lines, and every line that holds a record is parsed.  The bytes
// stay as read, so that a line nobody changes is written back from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "quillet/commonio.h"
#include "quillet/commonio_parts.h"

namespace {

// Reads the whole file into a heap block, of *size bytes; the block has one
// byte more than the file, so that the read which finds the end of a file of
// the size that fstat gave needs no larger one.  A read error fails, because
// a database cut short at the error would lose its remaining lines when
// written back.
char* read_whole_file(int fd, const struct stat& st, size_t* size) {
    size_t capacity = static_cast<size_t>(st.st_size) + 1;
    char* bytes = static_cast<char*>(malloc(capacity));
    size_t have = 0;
    while (bytes) {
        if (have == capacity) {
            // The file grew since its status was taken.
            capacity *= 2;
            char* grown = static_cast<char*>(realloc(bytes, capacity));
            if (!grown) break;
            bytes = grown;
        }
        ssize_t n = read(fd, bytes + have, capacity - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            errno_keeper keep;
            free(bytes);
            return nullptr;
        }
        if (n == 0) {
            *size = have;
            return bytes;
        }
        have += static_cast<size_t>(n);
    }
    free(bytes);
    errno = ENOMEM;
    return nullptr;
}

// Appends the logical line text (its newline included when it has one),
// which lies in the database's bytes.  A record is cut from a copy of the
// text in the arena up to its first NUL byte, where every reader of these
// files stops; a failure leaves what it took in the arena, which goes with
// the database.
bool add_line(cio_database* db, std::string_view text) {
    cio_storage* st = db->storage;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() > UINT32_MAX) {
        errno = EFBIG;
        return false;
    }
    auto* line = static_cast<cio_line*>(arena_alloc(&st->memory, sizeof(cio_line)));
    if (!line) return false;
    *line = cio_line{};
    line->text = text.data();
    line->text_size = static_cast<uint32_t>(text.size());
    line->has_text = true;
    line->marker = cio_begins_with_marker(text);
    if (!line->marker) {
        const void* nul = memchr(text.data(), '\0', text.size());
        size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text.data()) : text.size();
        // One byte more, for the zero byte the parser writes behind it.
        auto* copy = static_cast<char*>(arena_alloc(&st->memory, length + 1));
        if (!copy) return false;
        memcpy(copy, text.data(), length);
        // A record that cannot be parsed for lack of memory is no text to
        // keep: it would lose its place among the records.
        errno = 0;
        line->record = db->ops->parse_in_place(copy, length, &st->memory);
        if (!line->record && errno == ENOMEM) return false;
        if (line->record) ++st->record_lines;
    }
    if (!st->first_marker && line->marker) st->first_marker = line;
    cio_append(db, line);
    return true;
}

bool load_lines(cio_database* db) {
    cio_storage* st = db->storage;
    if (fstat(db->fd, &st->loaded) != 0) return false;
    size_t size = 0;
    st->bytes = read_whole_file(db->fd, st->loaded, &size);
    if (!st->bytes) return false;
    fx_input input{st->bytes, size, 0};
    std::string_view text;
    while (db->ops->read_line(&input, &text))
        if (!add_line(db, text)) return false;
    st->marker_known = true;
    // What the write-back compares with, to find a change made meanwhile.
    return fstat(db->fd, &st->loaded) == 0;
}

}  // namespace

void cio_release(cio_database* db) {
    if (db->fd >= 0) {
        errno_keeper keep;
        close(db->fd);
        db->fd = -1;
    }
    if (cio_storage* st = db->storage) {
        arena_release(&st->memory);
        free(st->bytes);
        free(st);
        db->storage = nullptr;
    }
    db->head = db->tail = db->cursor = nullptr;
}

int cio_open(cio_database* db, int mode) {
    int access_mode = mode & ~O_CREAT;
    if (db->is_open || (access_mode != O_RDONLY && access_mode != O_RDWR)) {
        errno = EINVAL;
        return 0;
    }
    db->read_only = access_mode == O_RDONLY;
    if (!db->read_only && !db->locked) {
        errno = EACCES;
        return 0;
    }
    db->head = db->tail = db->cursor = nullptr;
    db->changed = false;

    db->storage = static_cast<cio_storage*>(calloc(1, sizeof(cio_storage)));
    if (!db->storage) {
        errno = ENOMEM;
        return 0;
    }
    db->storage->marker_known = true;
    db->fd = open(db->path, access_mode | O_CLOEXEC);
    if (db->fd < 0) {
        if ((mode & O_CREAT) && errno == ENOENT) {
            db->is_open = true;
            return 1;
        }
        errno_keeper keep;
        cio_release(db);
        return 0;
    }
    if (!load_lines(db)) {
        errno_keeper keep;
        cio_release(db);
        return 0;
    }
    db->is_open = true;
    return 1;
}
