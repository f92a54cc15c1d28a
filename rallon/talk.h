// The talk protocol's messages (version 1): an 84-byte request, a 24-byte
// reply, the 16-byte socket address carried inside both, and the codes.
//
// Datagrams are decoded and encoded field by field at their wire offsets.  In
// memory the numbers `id` and `caller_pid` are in host byte order; the ports
// and addresses inside a wire_sockaddr stay in network byte order as raw
// bytes, and only its family is a number whose byte order the code sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rallon {

inline constexpr std::size_t TALK_REQUEST_SIZE = 84;
inline constexpr std::size_t TALK_REPLY_SIZE = 24;
inline constexpr std::size_t WIRE_SOCKADDR_SIZE = 16;
inline constexpr std::uint8_t PROTOCOL_VERSION = 1;

// Request types.
inline constexpr std::uint8_t LEAVE_INVITE = 0;
inline constexpr std::uint8_t LOOK_UP = 1;
inline constexpr std::uint8_t DELETE = 2;
inline constexpr std::uint8_t ANNOUNCE = 3;

// Answer codes; the processing, table and announcement operations return them.
inline constexpr int SUCCESS = 0;
inline constexpr int NOT_HERE = 1;
inline constexpr int FAILED = 2;
inline constexpr int MACHINE_UNKNOWN = 3;
inline constexpr int PERMISSION_DENIED = 4;
inline constexpr int UNKNOWN_REQUEST = 5;
inline constexpr int BADVERSION = 6;
inline constexpr int BADADDR = 7;
inline constexpr int BADCTLADDR = 8;

inline constexpr std::size_t USER_FIELD_SIZE = 12;
inline constexpr std::size_t TTY_FIELD_SIZE = 16;

struct wire_sockaddr {
    std::uint16_t family;       // byte order as the holder says
    std::uint8_t port[2];       // network byte order
    std::uint8_t address[4];    // network byte order
    std::uint8_t filler[8];
};

struct talk_request {
    std::uint8_t version;
    std::uint8_t type;
    std::uint8_t answer;
    std::uint8_t pad;
    std::uint32_t id;           // host byte order
    wire_sockaddr talk_addr;
    wire_sockaddr control_addr;
    std::int32_t caller_pid;    // host byte order
    char l_user[USER_FIELD_SIZE];
    char r_user[USER_FIELD_SIZE];
    char r_tty[TTY_FIELD_SIZE];
};

struct talk_reply {
    std::uint8_t version;
    std::uint8_t type;
    std::uint8_t answer;
    std::uint8_t pad;
    std::uint32_t id;           // host byte order
    wire_sockaddr talk_addr;    // family in host byte order
};

// Reads the 84 wire bytes; the family fields are taken as they stand, in the
// machine's own order (the daemon overwrites both before it uses them).
talk_request decode_request(std::span<const std::uint8_t, TALK_REQUEST_SIZE> wire);
// Writes the 24 wire bytes; id and talk_addr's family go out in network order.
void encode_reply(const talk_reply& reply, std::span<std::uint8_t, TALK_REPLY_SIZE> wire);
// Writes the 84 wire bytes of a request, the inverse of decode_request, with
// the family fields in the machine's own order.
void encode_request(const talk_request& request, std::span<std::uint8_t, TALK_REQUEST_SIZE> wire);

}  // namespace rallon
