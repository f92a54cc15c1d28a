// Login records for programs that read the system's utmp file.  Inside a
// mount sandbox, private_login_records() puts a tmpfs over /run (where the
// system's utmp file lives) with an empty utmp file, and the writers fill it
// with records in the order given, so a test decides exactly which users
// are logged in on which terminals.
#pragma once

#include <sys/types.h>
#include <utmp.h>

#include <ctime>
#include <string>
#include <vector>

namespace support {

struct mount_sandbox;

// The file that setutent(3) and getutent(3) read by default.
inline constexpr const char* login_records_path = "/run/utmp";

struct login_record {
    short type = USER_PROCESS;  // LOGIN_PROCESS, DEAD_PROCESS ... for records to be skipped
    std::string user;           // ut_user: up to 32 bytes; 32 bytes leave no NUL
    std::string line;           // ut_line, relative to /dev: "pts/3"
    std::string host;           // ut_host
    pid_t pid = 0;              // 0: the test's own pid
    time_t login_time = 0;      // 0: now
};

// A tmpfs over /run holding an empty, world-readable /run/utmp.  The
// network namespaces under /run/netns stay visible (bound back in), so
// `ip netns` keeps working inside the sandbox.
void private_login_records(mount_sandbox& sb);

// Replaces the file's contents with these records, in this order.
void write_login_records(const std::vector<login_record>& records,
                         const std::string& path = login_records_path);
// Adds one record at the end of the file.
void append_login_record(const login_record& record, const std::string& path = login_records_path);

// The record as the C library lays it out (exposed for tests of odd fields).
struct utmp to_utmp(const login_record& record);

}  // namespace support
