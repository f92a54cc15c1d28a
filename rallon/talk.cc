/*
 * Translates between the structs and their wire bytes at fixed offsets, with big-endian helpers
 * for the numbers and memcpy for the fields that keep their byte order. The fixed-extent spans
 * settle the length, so nothing here checks sizes or contents. The offsets in decode_request and
 * encode_request must change together.
 */
#include "rallon/talk.h"

#include <cstring>

namespace rallon {

namespace {

// Bytes 00 00 01 02 give 258. Widening before the shift keeps a first byte of 0x80 or more out of
// the sign bit of int.
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

wire_sockaddr get_sockaddr(const std::uint8_t* p) {
    wire_sockaddr a;
    std::memcpy(&a.family, p, 2);
    std::memcpy(a.port, p + 2, 2);
    std::memcpy(a.address, p + 4, 4);
    std::memcpy(a.filler, p + 8, 8);
    return a;
}

void put_sockaddr(std::uint8_t* p, const wire_sockaddr& a) {
    std::memcpy(p, &a.family, 2);
    std::memcpy(p + 2, a.port, 2);
    std::memcpy(p + 4, a.address, 4);
    std::memcpy(p + 8, a.filler, 8);
}

}  // namespace

// The two addresses fill bytes 8 to 39 and the texts 44 to 83. The texts are copied at full width
// and may lack a terminator; process_request sets one before they are used as strings.
talk_request decode_request(std::span<const std::uint8_t, TALK_REQUEST_SIZE> wire) {
    const std::uint8_t* p = wire.data();
    talk_request r;
    r.version = p[0];
    r.type = p[1];
    r.answer = p[2];
    r.pad = p[3];
    r.id = get32(p + 4);
    r.talk_addr = get_sockaddr(p + 8);
    r.control_addr = get_sockaddr(p + 24);
    r.caller_pid = static_cast<std::int32_t>(get32(p + 40));
    std::memcpy(r.l_user, p + 44, USER_FIELD_SIZE);
    std::memcpy(r.r_user, p + 56, USER_FIELD_SIZE);
    std::memcpy(r.r_tty, p + 68, TTY_FIELD_SIZE);
    return r;
}

void encode_request(const talk_request& r, std::span<std::uint8_t, TALK_REQUEST_SIZE> wire) {
    std::uint8_t* p = wire.data();
    p[0] = r.version;
    p[1] = r.type;
    p[2] = r.answer;
    p[3] = r.pad;
    put32(p + 4, r.id);
    put_sockaddr(p + 8, r.talk_addr);
    put_sockaddr(p + 24, r.control_addr);
    put32(p + 40, static_cast<std::uint32_t>(r.caller_pid));
    std::memcpy(p + 44, r.l_user, USER_FIELD_SIZE);
    std::memcpy(p + 56, r.r_user, USER_FIELD_SIZE);
    std::memcpy(p + 68, r.r_tty, TTY_FIELD_SIZE);
}

void encode_reply(const talk_reply& r, std::span<std::uint8_t, TALK_REPLY_SIZE> wire) {
    std::uint8_t* p = wire.data();
    p[0] = r.version;
    p[1] = r.type;
    p[2] = r.answer;
    p[3] = r.pad;
    put32(p + 4, r.id);
    put_sockaddr(p + 8, r.talk_addr);
    // Overwrites the two family bytes that put_sockaddr has just copied in machine order, so it
    // must come second: family 2 goes out as 00 02.
    put16(p + 8, r.talk_addr.family);
}

}  // namespace rallon
