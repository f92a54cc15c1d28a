/*
 * Path and descriptor helpers: a name too long for its buffer is refused with ENAMETOOLONG, and a
 * block of bytes counts as written only when the last byte is.
 */
#include "quillet/commonio.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "quillet/commonio_parts.h"

int cio_exists(const char* name) { return access(name, F_OK) == 0; }

int cio_set_path(cio_database* db, const char* name) {
    size_t length = strlen(name);
    if (length >= sizeof db->path) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(db->path, name, length + 1);
    return 1;
}

bool cio_derive_name(char (&out)[cio_path_size], const cio_database* db, const char* suffix) {
    int n = snprintf(out, sizeof out, "%s%s", db->path, suffix);
    // snprintf returns the length the whole name needs, so at 1024 or more out holds a cut name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool cio_write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write that takes nothing leaves size as it was and could repeat forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // If 60 of 100 bytes were taken, the next pass writes the remaining 40.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
