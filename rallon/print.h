// The optional debug log (-d) and packet trace (-p).  Each file must exist
// already; when it is off, every operation here returns at once.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "rallon/talk.h"

namespace rallon {

void debug_open_logs(int debug, int packet_trace);

// The table name, or "type %d" / "answer %d" in a scratch buffer that the
// next call overwrites.
const char* request_type_name(int type);
const char* answer_name(int answer);

void trace_request(const char* label, const talk_request& request);
void trace_reply(const char* label, const talk_reply& reply);
void trace_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dump_packet(const std::uint8_t* buffer, std::size_t length, const sockaddr_in& sender);

}  // namespace rallon
