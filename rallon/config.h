// Build-time settings of the daemon: paths, sizes and timers, in one place.
#pragma once

#include <cstddef>

// The timers, in seconds, are build settings (CMake cache variables
// RALLON_IDLE_TICK, RALLON_INVITE_LIFETIME and RALLON_IDLE_LIMIT); these are
// their defaults.
#ifndef RALLON_IDLE_TICK
#define RALLON_IDLE_TICK 30
#endif
#ifndef RALLON_INVITE_LIFETIME
#define RALLON_INVITE_LIFETIME 60
#endif
#ifndef RALLON_IDLE_LIMIT
#define RALLON_IDLE_LIMIT 120
#endif

namespace rallon {

// Terminal names in login records and requests are relative to this
// directory; the daemon works inside it.
inline constexpr const char* DEVICE_DIR = "/dev/";
inline constexpr const char* DEBUG_LOG_PATH = "/var/log/rallon.log";
inline constexpr const char* PACKET_LOG_PATH = "/var/log/rallon.packets";
inline constexpr const char* SYSLOG_IDENT = "rallon";

inline constexpr unsigned IDLE_TICK = RALLON_IDLE_TICK;         // between idle checks
inline constexpr long INVITE_LIFETIME = RALLON_INVITE_LIFETIME;  // an untouched entry stays
inline constexpr long IDLE_LIMIT = RALLON_IDLE_LIMIT;            // without a datagram before exit
static_assert(IDLE_TICK > 0 && INVITE_LIFETIME > 0 && IDLE_LIMIT > 0);
inline constexpr int INVITE_ID_MODULUS = 16000;

// Twice a request, so an oversized datagram is seen as one.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 168;
inline constexpr std::size_t SEND_BUFFER_SIZE = 48;
inline constexpr std::size_t HOST_NAME_SIZE = 64;  // at most 63 characters and a NUL

}  // namespace rallon
