/*
 * Receives syslog datagrams on a unix socket and turns them into parsed records that a test can
 * query. The constructor binds the socket, creates a memfd and forks; the child then copies each
 * datagram from the socket into the memfd, and the parent reads it from there. A length prefix
 * before each record lets the parent tell a whole record from a half-written one. The query
 * methods pull new records through poll_store() into lines_, and cleared_ marks where the visible
 * part of that list begins.
 */
#include "support/syslog_collector.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/leftovers.h"

namespace support {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("syslog_collector: " + what + ": " + strerror(errno));
}

// "Dec 20 04:51:49 " as syslog(3) writes it (day padded with a space).
bool is_timestamp(std::string_view s) {
    if (s.size() < 16) return false;
    for (size_t i : {0u, 1u, 2u})
        if (!isalpha(static_cast<unsigned char>(s[i]))) return false;
    // Index 4 is left unchecked because it holds a space when the day has one digit: in "Dec  3
    // 04:51:49 " the 3 is at index 5.
    for (size_t i : {5u, 7u, 8u, 10u, 11u, 13u, 14u})
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    return s[3] == ' ' && s[9] == ':' && s[12] == ':' && s[15] == ' ';
}

// The reader: moves every datagram from the socket into the store, as a
// 4-byte length and the bytes, in one write each.
[[noreturn]] void run_reader(int sock, int store) {
    // Without this, a test process that dies before the destructor runs would leave the reader
    // blocked in recv().
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char> buf(65536 + sizeof(uint32_t));
    for (;;) {
        ssize_t n = recv(sock, buf.data() + sizeof(uint32_t), buf.size() - sizeof(uint32_t), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        // An empty datagram gives n == 0 and is stored as a bare prefix of 0, so it still counts
        // as a message.
        uint32_t len = static_cast<uint32_t>(n);
        memcpy(buf.data(), &len, sizeof len);
        size_t total = sizeof len + len, off = 0;
        // write() may take only part of the record; the rest must follow directly, or later
        // prefixes would be read from the wrong offset.
        while (off < total) {
            ssize_t w = write(store, buf.data() + off, total - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) _exit(1);
            off += static_cast<size_t>(w);
        }
    }
}

}  // namespace

std::optional<syslog_line> parse_syslog(std::string_view d) {
    if (d.empty() || d[0] != '<') return std::nullopt;
    size_t close = d.find('>');
    // "<>" has its ">" at index 1 and is refused, so there is at least one character to read as a
    // number.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    int pri = 0;
    for (size_t i = 1; i < close; ++i) {
        if (!isdigit(static_cast<unsigned char>(d[i]))) return std::nullopt;
        pri = pri * 10 + (d[i] - '0');
    }
    syslog_line l;
    l.raw = std::string(d);
    // The low three bits are the level, the rest the facility: "<27>" gives 27 >> 3 = 3 and 27 & 7
    // = 3.
    l.facility = pri >> 3;
    l.level = pri & 7;
    std::string_view rest = d.substr(close + 1);
    if (is_timestamp(rest)) rest.remove_prefix(16);
    // The tag ends at "[" (a pid follows) or at ": ".
    size_t colon = rest.find(": ");
    size_t bracket = rest.find('[');
    // A "[" after the first ": " belongs to the text, not to the tag. In "rallon[12]: hi" bracket
    // is 6 and end is 9, so the tag is the first 6 characters and the message starts at 12.
    if (bracket != std::string_view::npos && (colon == std::string_view::npos || bracket < colon)) {
        size_t end = rest.find("]: ", bracket);
        if (end != std::string_view::npos) {
            l.tag = std::string(rest.substr(0, bracket));
            pid_t pid = 0;
            for (size_t i = bracket + 1; i < end; ++i) {
                // A non-digit between the brackets leaves the pid at 0, but tag and message are
                // still split here.
                if (!isdigit(static_cast<unsigned char>(rest[i]))) { pid = 0; break; }
                pid = pid * 10 + (rest[i] - '0');
            }
            l.pid = pid;
            l.message = std::string(rest.substr(end + 3));
            return l;
        }
    }
    if (colon != std::string_view::npos) {
        l.tag = std::string(rest.substr(0, colon));
        l.message = std::string(rest.substr(colon + 2));
    } else {
        l.message = std::string(rest);
    }
    return l;
}

syslog_collector::syslog_collector(const std::string& socket_path) : path(socket_path) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path must leave room for the terminating NUL, which the memcpy below copies too.
    if (path.size() >= sizeof sun.sun_path) throw std::runtime_error("syslog_collector: path too long");
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail("socket");
    if (bind(sock, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        // close() may overwrite errno, and fail() reports whatever errno holds when it is called.
        int e = errno;
        ::close(sock);
        errno = e;
        fail("bind " + path);
    }
    // Anyone may log, as on a real system: the daemon under test may have
    // dropped its privileges.
    chmod(path.c_str(), 0666);
    struct stat st;
    // Kept for the destructor, which compares them with the file then at path. If stat() fails,
    // ino_ stays 0 and the file is not removed.
    if (stat(path.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    store_ = memfd_create("syslog_collector", MFD_CLOEXEC);
    if (store_ < 0) {
        ::close(sock);
        fail("memfd_create");
    }
    // The fork comes after bind and memfd_create so that the child inherits both descriptors.
    reader_ = fork();
    if (reader_ < 0) {
        ::close(sock);
        fail("fork");
    }
    if (reader_ == 0) run_reader(sock, store_);
    note_process(reader_);
    ::close(sock);
}

syslog_collector::~syslog_collector() {
    // kill() with a pid of -1 would signal every process the caller may reach, hence the guard.
    if (reader_ > 0) {
        kill(reader_, SIGKILL);
        waitpid(reader_, nullptr, 0);
        forget_process(reader_);
    }
    if (store_ >= 0) ::close(store_);
    // Remove the socket file only if the path still names it: the test may
    // have left its sandbox, and the real /dev/log must stay.
    struct stat st;
    if (ino_ != 0 && stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
        S_ISSOCK(st.st_mode))
        unlink(path.c_str());
}

// Moves the complete records from the memfd into lines_ without waiting for more. read_off_
// advances only past a whole record, so one still being written is left for the next call. A
// 5-byte message takes 4 + 5 = 9 bytes and moves read_off_ from 0 to 9.
void syslog_collector::poll_store() {
    for (;;) {
        struct stat st;
        if (fstat(store_, &st) != 0) return;
        uint32_t len;
        if (st.st_size < read_off_ + static_cast<off_t>(sizeof len)) return;
        // pread() leaves alone the file offset that both processes share since the fork; a plain
        // read() would move the place where the reader writes next.
        if (pread(store_, &len, sizeof len, read_off_) != static_cast<ssize_t>(sizeof len)) return;
        if (st.st_size < read_off_ + static_cast<off_t>(sizeof len + len)) return;
        std::string d(len, '\0');
        if (len > 0 && pread(store_, d.data(), len, read_off_ + static_cast<off_t>(sizeof len)) !=
                           static_cast<ssize_t>(len))
            return;
        read_off_ += static_cast<off_t>(sizeof len + len);
        // syslog(3) over a stream socket ends a message with NUL; over a
        // datagram it does not.  Accept both.
        while (!d.empty() && (d.back() == '\0' || d.back() == '\n')) d.pop_back();
        auto parsed = parse_syslog(d);
        // A message that does not parse is kept with facility and level at -1, so a test still
        // sees it.
        if (!parsed) {
            parsed = syslog_line{};
            parsed->raw = d;
            parsed->message = d;
        }
        lines_.push_back(std::move(*parsed));
    }
}

std::vector<syslog_line> syslog_collector::lines() {
    poll_store();
    return std::vector<syslog_line>(lines_.begin() + static_cast<std::ptrdiff_t>(cleared_), lines_.end());
}

// seen is local: pred gets a line once per call, but a second call starts over at cleared_ and can
// return the same line again. The deadline is tested after a pass, so even a zero timeout checks
// what is already stored.
std::optional<syslog_line> syslog_collector::wait_for(const std::function<bool(const syslog_line&)>& pred,
                                                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t seen = cleared_;
    for (;;) {
        poll_store();
        for (; seen < lines_.size(); ++seen)
            if (pred(lines_[seen])) return lines_[seen];
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<syslog_line> syslog_collector::wait_for_message(std::string_view text,
                                                              std::chrono::milliseconds timeout) {
    return wait_for([text](const syslog_line& l) { return l.message == text; }, timeout);
}

std::vector<syslog_line> syslog_collector::collect_for(std::chrono::milliseconds period) {
    std::this_thread::sleep_for(period);
    return lines();
}

// Polls first so that records already in the memfd count as old. Nothing is erased; only the index
// from which lines() starts moves.
void syslog_collector::clear() {
    poll_store();
    cleared_ = lines_.size();
}

std::string syslog_collector::dump() {
    std::string s;
    for (const auto& l : lines()) {
        s += '<';
        s += std::to_string(l.facility) + "." + std::to_string(l.level) + "> " + l.tag + "[" +
             std::to_string(l.pid) + "]: " + l.message + "\n";
    }
    return s.empty() ? "(no system-log messages)\n" : s;
}

}  // namespace support
