/*
 * Writes the debug log and the packet trace, each governed by a flag and a descriptor that
 * debug_open_logs sets. Until that has run, both flags are zero and the trace functions do
 * nothing. Afterwards they format into a buffer on the stack and send it with a single write, to
 * debug_fd through write_debug or, for packet dumps, straight to packet_fd.
 */
#include "rallon/print.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rallon/config.h"
#include "rallon/logging.h"

namespace rallon {

namespace {

int debug_enabled = 0;
int packet_trace_enabled = 0;
int debug_fd = -1;
int packet_fd = -1;

// Indexed by the numeric code, so the order of the names has to follow the codes.
constexpr std::array<const char*, 4> request_type_names = {"LEAVE_INVITE", "LOOK_UP", "DELETE", "ANNOUNCE"};
constexpr std::array<const char*, 9> answer_names = {
    "SUCCESS",           "NOT_HERE",        "FAILED",     "MACHINE_UNKNOWN", "PERMISSION_DENIED",
    "UNKNOWN_REQUEST",   "BADVERSION",      "BADADDR",    "BADCTLADDR"};

// Separate from the answer's buffer because trace_reply uses both names in one snprintf; a shared
// one would print the same text twice.
char type_scratch[80];
char answer_scratch[80];

constexpr std::size_t TRACE_LINE_SIZE = 1024;

// Opens an existing log file for appending; a missing one only costs itself.
int open_log(const char* path, int& enabled) {
    if (!enabled) return -1;
    int fd = open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        log_message(LOG_WARNING, "%s: %s", path, strerror(errno));
        // Clears the caller's flag through the reference, so nothing is later written to
        // descriptor -1.
        enabled = 0;
    }
    return fd;
}

void write_debug(const char* text, int formatted) {
    if (formatted < 0) return;
    // Measured again because formatted is the length snprintf wanted: for a line of 1500
    // characters the buffer holds only 1023.
    std::size_t n = std::strlen(text);
    // A failed write costs the line only; the daemon goes on serving.
    ssize_t ignored = write(debug_fd, text, n);
    (void)ignored;
}

// A name field as a string of at most `width` characters.
template <std::size_t N>
void field_text(const char (&field)[N], char (&out)[N + 1]) {
    // A full field may hold no NUL of its own, so all N bytes are copied and out has one more for
    // it.
    std::memcpy(out, field, N);
    out[N] = '\0';
}

}  // namespace

void debug_open_logs(int debug, int packet_trace) {
    debug_enabled = debug;
    packet_trace_enabled = packet_trace;
    // The flags are set first: open_log reads its flag and may clear it.
    debug_fd = open_log(DEBUG_LOG_PATH, debug_enabled);
    packet_fd = open_log(PACKET_LOG_PATH, packet_trace_enabled);
}

const char* request_type_name(int type) {
    if (type >= 0 && static_cast<std::size_t>(type) < request_type_names.size()) return request_type_names[type];
    std::snprintf(type_scratch, sizeof type_scratch, "type %d", type);
    return type_scratch;
}

const char* answer_name(int answer) {
    if (answer >= 0 && static_cast<std::size_t>(answer) < answer_names.size()) return answer_names[answer];
    std::snprintf(answer_scratch, sizeof answer_scratch, "answer %d", answer);
    return answer_scratch;
}

void trace_request(const char* label, const talk_request& request) {
    if (!debug_enabled) return;
    char l_user[USER_FIELD_SIZE + 1], r_user[USER_FIELD_SIZE + 1], r_tty[TTY_FIELD_SIZE + 1];
    field_text(request.l_user, l_user);
    field_text(request.r_user, r_user);
    field_text(request.r_tty, r_tty);
    char line[TRACE_LINE_SIZE];
    int n = std::snprintf(line, sizeof line, "%s: %s: id %u, l_user %s, r_user %s, r_tty %s\n", label,
                          request_type_name(request.type), request.id, l_user, r_user, r_tty);
    write_debug(line, n);
}

void trace_reply(const char* label, const talk_reply& reply) {
    if (!debug_enabled) return;
    char line[TRACE_LINE_SIZE];
    int n = std::snprintf(line, sizeof line, "%s: %s <-- %s, id %d\n", label, request_type_name(reply.type),
                          answer_name(reply.answer), static_cast<int>(reply.id));
    write_debug(line, n);
}

void trace_text(const char* format, ...) {
    if (!debug_enabled) return;
    char line[TRACE_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // No newline is added here; the caller's format has to end with one.
    write_debug(line, n);
}

void dump_packet(const std::uint8_t* buffer, std::size_t length, const sockaddr_in& sender) {
    if (!packet_trace_enabled) return;
    // The whole dump goes out in one write, so dumps never interleave.
    // 128 for the From line, then per byte three characters and per 24 bytes
    // a line start: well inside this for a receive buffer.
    char text[128 + RECEIVE_BUFFER_SIZE * 3 + (RECEIVE_BUFFER_SIZE / 24 + 1) * 5 + 2];
    int from = std::snprintf(text, 128, "From: %s [%u]", inet_ntoa(sender.sin_addr),
                             static_cast<unsigned>(sender.sin_addr.s_addr));
    std::size_t used = from < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(from), 127);
    // Keeps both buffers in bounds. At 168 bytes the hex takes 504 characters and the 7 line
    // starts 35; with at most 127 for the From line and the final newline, that is 667 of the 674
    // in text.
    if (length > RECEIVE_BUFFER_SIZE) length = RECEIVE_BUFFER_SIZE;
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) {
        // True for byte 0 as well, which ends the From line. The five characters are copied
        // without a NUL, since the write below goes by used.
        if (i % 24 == 0) {
            std::memcpy(text + used, "\n    ", 5);
            used += 5;
        }
        text[used++] = hex[buffer[i] >> 4];
        text[used++] = hex[buffer[i] & 15];
        text[used++] = ' ';
    }
    text[used++] = '\n';
    ssize_t ignored = write(packet_fd, text, used);
    (void)ignored;
}

}  // namespace rallon
