// Fixtures and the state of files after a run: contents, mode, owner, inode,
// link count and times.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace support {

// Writes the bytes exactly (NUL bytes included), then sets mode and owner.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644,
                uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));
std::optional<std::string> read_file(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds

struct file_state {
    bool exists = false;
    std::string content;
    mode_t mode = 0;  // permission and set-id bits only
    mode_t type = 0;  // S_IFMT bits
    uid_t uid = 0;
    gid_t gid = 0;
    ino_t ino = 0;
    nlink_t nlink = 0;
    off_t size = 0;
    timespec atime{}, mtime{};
};

file_state inspect(const std::string& path);  // does not follow a final symlink

// What every temp_dir's path begins with: $TMPDIR (or /tmp), then a fixed
// name.
std::string temp_dir_prefix();

// A fresh directory under $TMPDIR (or /tmp), removed with its contents by the
// destructor.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void remove_tree(const std::string& path);

}  // namespace support
