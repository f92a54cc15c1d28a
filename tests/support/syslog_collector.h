// A system-log socket of the test's own.  Bound at /dev/log inside a mount
// sandbox (tmpfs over /dev), it receives what the programs under test hand
// to syslog(3) and splits each message into facility, level, tag, pid and
// text.  A forked reader empties the socket all the time, so a program that
// logs a great deal never blocks on a full socket while the test is busy
// elsewhere (the test process itself stays single-threaded).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct syslog_line {
    int facility = -1;    // LOG_DAEMON >> 3 is 3, and so on
    int level = -1;       // LOG_ERR 3, LOG_WARNING 4 ...
    std::string tag;      // "rallon" of "rallon[1234]: "
    pid_t pid = 0;        // 0 when the message carried no "[PID]"
    std::string message;  // the text after "TAG[PID]: "
    std::string raw;      // the datagram as received
};

// Parses "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT" (the timestamp is optional);
// nullopt when there is no "<PRI>" prefix.
std::optional<syslog_line> parse_syslog(std::string_view datagram);

struct syslog_collector {
    // Binds a unix datagram socket at path (the file must not exist).
    explicit syslog_collector(const std::string& path = "/dev/log");
    ~syslog_collector();  // stops the reader (by pid) and removes the socket file
    syslog_collector(const syslog_collector&) = delete;
    syslog_collector& operator=(const syslog_collector&) = delete;

    // Every message received since the last clear(), oldest first.
    std::vector<syslog_line> lines();
    // Waits until a message received after the last clear() satisfies pred,
    // and returns it; nullopt after the timeout.
    std::optional<syslog_line> wait_for(const std::function<bool(const syslog_line&)>& pred,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});
    // Shorthand: the message text equals text exactly.
    std::optional<syslog_line> wait_for_message(std::string_view text,
                                                std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});
    // Waits the whole period and returns what arrived after the last clear().
    std::vector<syslog_line> collect_for(std::chrono::milliseconds period);
    // Forgets what has been received so far.
    void clear();
    // Every message text since the last clear(), one a line, for failure messages.
    std::string dump();

    std::string path;

private:
    void poll_store();
    pid_t reader_ = -1;
    int store_ = -1;   // memfd: the reader appends length-prefixed messages
    off_t read_off_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    size_t cleared_ = 0;
    std::vector<syslog_line> lines_;
};

}  // namespace support
