// Build-time settings of the daemon: paths, sizes and timers, in one place.
#pragma once

#include <cstddef>

namespace rallon {

// Terminal names in login records and requests are relative to this
// directory; the daemon works inside it.
inline constexpr const char* DEVICE_DIR = "/dev/";
inline constexpr const char* DEBUG_LOG_PATH = "/var/log/rallon.log";
inline constexpr const char* PACKET_LOG_PATH = "/var/log/rallon.packets";
inline constexpr const char* SYSLOG_IDENT = "rallon";

inline constexpr unsigned IDLE_TICK = 30;    // seconds between idle checks
inline constexpr long IDLE_LIMIT = 120;      // seconds without a datagram before exit
inline constexpr long INVITE_LIFETIME = 60;  // seconds an untouched entry stays
inline constexpr int INVITE_ID_MODULUS = 16000;

// Twice a request, so an oversized datagram is seen as one.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 168;
inline constexpr std::size_t SEND_BUFFER_SIZE = 48;
inline constexpr std::size_t HOST_NAME_SIZE = 64;  // at most 63 characters and a NUL

}  // namespace rallon
