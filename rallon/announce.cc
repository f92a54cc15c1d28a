#include "rallon/announce.h"
#include "rallon/banner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rallon/config.h"
#include "rallon/logging.h"

namespace rallon {

char local_host_name[HOST_NAME_SIZE];

bool read_local_host_name() {
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof name) < 0) return false;
    // The array starts zeroed and its last byte is not written here, so a 64-character name is cut
    // to 63 and still ends in a NUL.
    std::memcpy(local_host_name, name, strnlen(name, HOST_NAME_SIZE - 1));
    return true;
}

namespace {

constexpr std::size_t TERMINAL_PATH_SIZE = 32;
constexpr int BANNER_LINES = 5;
constexpr std::size_t BANNER_LINE_SIZE = 120;
constexpr std::size_t BANNER_SIZE = 600;

}  // namespace

char printable_or_question(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 32 && u <= 127 ? c : '?';
}

void write_banner(int fd, const talk_request& request, const char* remote_host) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    std::time_t seconds = tv.tv_sec;
    std::tm local{};
    localtime_r(&seconds, &local);

    char lines[BANNER_LINES][BANNER_LINE_SIZE];
    int lengths[BANNER_LINES];
    lengths[0] = std::snprintf(lines[0], BANNER_LINE_SIZE, " ");
    lengths[1] = std::snprintf(lines[1], BANNER_LINE_SIZE, "Message from Rallonix@%s at %d:%02d ...",
                               local_host_name, local.tm_hour, local.tm_min);
    lengths[2] = std::snprintf(lines[2], BANNER_LINE_SIZE, "talk: connection requested by %s@%s.",
                               request.l_user, remote_host);
    lengths[3] = std::snprintf(lines[3], BANNER_LINE_SIZE, "talk: respond with:  talk %s@%s", request.l_user,
                               remote_host);
    lengths[4] = std::snprintf(lines[4], BANNER_LINE_SIZE, " ");

    int width = 0;
    for (int& n : lengths) {
        // snprintf returns the length it wanted, or a negative value on error: 150 becomes the 119
        // characters really stored, -1 becomes 0.
        n = std::clamp(n, 0, static_cast<int>(BANNER_LINE_SIZE) - 1);
        width = std::max(width, n);
    }
    width += 2;

    char text[BANNER_SIZE];
    std::size_t used = 0;
    auto put = [&](char c) {
        // Drops what does not fit. At the greatest width, 121, the banner needs 3 + 5 * 123 = 618
        // characters and 599 are kept; the cut falls in the last, blank line.
        if (used < sizeof text - 1) text[used++] = c;
    };
    put('\a');
    put('\r');
    put('\n');
    for (int i = 0; i < BANNER_LINES; ++i) {
        int n = 0;
        // Filtered after formatting, so the names are covered too: an ESC (27) in one shows as
        // '?'. The bell and the line ends bypass the filter.
        for (; n < lengths[i]; ++n) put(printable_or_question(lines[i][n]));
        for (; n < width; ++n) put(' ');
        put('\r');
        put('\n');
    }
    text[used] = '\0';
    // Whether the terminal took it is not the caller's concern: the ring is
    // made once.
    ssize_t ignored = write(fd, text, used);
    (void)ignored;
}

int ring_terminal(const talk_request& request, const char* remote_host) {
    char path[TERMINAL_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s/%s", DEVICE_DIR, request.r_tty);
    if (access(path, F_OK) != 0) return FAILED;
    int fd = open(path, O_WRONLY | O_NOCTTY);
    if (fd < 0) return PERMISSION_DENIED;
    // The terminal refuses messages when its group may not write to it.
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_mode & S_IWGRP) == 0) {
        close(fd);
        return PERMISSION_DENIED;
    }
    write_banner(fd, request, remote_host);
    close(fd);
    return SUCCESS;
}

int announce(const talk_request& request, const char* remote_host) {
    pid_t pid = fork();
    if (pid < 0) return FAILED;
    if (pid == 0) _exit(ring_terminal(request, remote_host));
    int status = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, 0);
        if (got == pid) break;
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) {
            log_message(LOG_WARNING, "announce: wait: %s", strerror(errno));
            return FAILED;
        }
    }
    if (WIFSIGNALED(status)) return FAILED;
    return WEXITSTATUS(status);
}

}  // namespace rallon
