/*
 * Creates, reads, inspects and removes files for the tests. Writing a file or making a temporary
 * directory throws on failure, while reading and inspecting tell of a missing file in their result
 * and removal passes over errors. A temp_dir is noted in the leftovers list once made, and its
 * destructor removes the tree before taking it off that list. Inspection and removal go by lstat,
 * so they act on a symbolic link itself and not on its target.
 */
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/leftovers.h"

namespace support {

void write_file(const std::string& path, const std::string& bytes, mode_t mode, uid_t uid, gid_t gid) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("write_file: open " + path + ": " + strerror(errno));
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            throw std::runtime_error("write_file: write " + path + ": " + strerror(errno));
        }
        // A write may take only part of the bytes; the loop goes on from there.
        off += static_cast<size_t>(n);
    }
    // An id of -1 leaves that owner as it is. The mode comes after this, as a change of owner can
    // clear the set-user-ID and set-group-ID bits.
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && fchown(fd, uid, gid) != 0) {
        close(fd);
        throw std::runtime_error("write_file: fchown " + path + ": " + strerror(errno));
    }
    // Unlike the mode given to open, this one is not cut by the umask, and it also applies to a
    // file that already existed.
    if (fchmod(fd, mode) != 0) {
        close(fd);
        throw std::runtime_error("write_file: fchmod " + path + ": " + strerror(errno));
    }
    close(fd);
}

std::optional<std::string> read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

// A symbolic link whose target is missing counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

file_state inspect(const std::string& path) {
    file_state f;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.mode = st.st_mode & 07777;
    f.type = st.st_mode & S_IFMT;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.ino = st.st_ino;
    f.nlink = st.st_nlink;
    f.size = st.st_size;
    f.atime = st.st_atim;
    f.mtime = st.st_mtim;
    // Only regular files are read: opening a FIFO, for one, would block until a writer came.
    if (S_ISREG(st.st_mode)) f.content = read_file(path).value_or("");
    return f;
}

std::string temp_dir_prefix() {
    const char* base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/orvane-test.";
}

temp_dir::temp_dir() {
    std::string tmpl = temp_dir_prefix() + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path = tmpl;
    note_temp_dir(path);
}

temp_dir::~temp_dir() {
    remove_tree(path);
    forget_temp_dir(path);
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken away its own access to the directory; without this its entries
        // could not be listed or removed.
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace support
