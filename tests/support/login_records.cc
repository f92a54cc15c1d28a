/*
 * Builds utmp records in memory and writes them as raw structs back to back, the layout
 * getutent(3) reads. Both writers go through record_bytes() and to_utmp(), so a record has the
 * same form whether it replaces the file's contents or is appended. With the default path,
 * private_login_records() must run first, or the writers change the system's own file.
 */
#include "support/login_records.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/files.h"
#include "support/mount_sandbox.h"

namespace support {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("login_records: " + what + ": " + strerror(errno));
}

// Copies at most the field's width; a value that fills it leaves no NUL,
// as in a real record.
template <size_t N>
void put_field(char (&field)[N], const std::string& value) {
    memset(field, 0, N);
    memcpy(field, value.data(), value.size() < N ? value.size() : N);
}

std::string record_bytes(const std::vector<login_record>& records) {
    std::string bytes;
    for (const auto& r : records) {
        struct utmp u = to_utmp(r);
        bytes.append(reinterpret_cast<const char*>(&u), sizeof u);
    }
    return bytes;
}

}  // namespace

struct utmp to_utmp(const login_record& r) {
    struct utmp u;
    // Fields not set below, and any padding, reach the file as zeros.
    memset(&u, 0, sizeof u);
    u.ut_type = r.type;
    u.ut_pid = r.pid != 0 ? r.pid : getpid();
    put_field(u.ut_line, r.line);
    // The id is the end of the line name, as login programs make it.
    std::string id = r.line.size() > sizeof u.ut_id ? r.line.substr(r.line.size() - sizeof u.ut_id) : r.line;
    // With a 4-byte ut_id, "pts/3" gives "ts/3", while "tty1" is kept whole.
    put_field(u.ut_id, id);
    put_field(u.ut_user, r.user);
    put_field(u.ut_host, r.host);
    timeval now;
    gettimeofday(&now, nullptr);
    u.ut_tv.tv_sec = static_cast<int32_t>(r.login_time != 0 ? r.login_time : now.tv_sec);
    u.ut_tv.tv_usec = r.login_time != 0 ? 0 : static_cast<int32_t>(now.tv_usec);
    return u;
}

void private_login_records(mount_sandbox& sb) {
    // Opened before the tmpfs hides it, since the descriptor still reaches the old directory.
    // Where there is none, it stays -1 and the bind is skipped.
    int netns_dir = open("/run/netns", O_PATH | O_DIRECTORY | O_CLOEXEC);
    sb.tmpfs("/run", "mode=0755");
    if (netns_dir >= 0) {
        std::string from = "/proc/self/fd/" + std::to_string(netns_dir);
        if (mkdir("/run/netns", 0755) != 0 ||
            mount(from.c_str(), "/run/netns", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            // close() may change errno, which fail() puts in its message.
            int e = errno;
            close(netns_dir);
            errno = e;
            fail("bind /run/netns back");
        }
        close(netns_dir);
    }
    write_file(login_records_path, "", 0644);
}

void write_login_records(const std::vector<login_record>& records, const std::string& path) {
    // An existing file keeps its permission bits; a missing one gets 0644.
    struct stat st;
    mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    write_file(path, record_bytes(records), mode);
}

void append_login_record(const login_record& record, const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + path);
    std::string bytes = record_bytes({record});
    // O_APPEND places the record after whatever the file holds at this moment.
    ssize_t n = write(fd, bytes.data(), bytes.size());
    int e = errno;
    close(fd);
    errno = e;
    if (n != static_cast<ssize_t>(bytes.size())) fail("write " + path);
}

}  // namespace support
