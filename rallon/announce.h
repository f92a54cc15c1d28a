// Rings the callee's terminal: a child process writes a five-line banner
// saying who calls from where and how to answer.
#pragma once

#include "rallon/talk.h"

namespace rallon {

// This host's name, read once at start-up; at most 63 characters.
extern char local_host_name[];
// Reads it: the system allows names of up to 64 characters, of which the
// first 63 are kept.  False, with errno set, when the name cannot be read.
bool read_local_host_name();

// SUCCESS, FAILED or PERMISSION_DENIED.
int announce(const talk_request& request, const char* remote_host);
// What the announcing child does, in the calling process: opens the terminal
// request.r_tty names and writes the banner.  SUCCESS, FAILED when the
// terminal is missing, PERMISSION_DENIED when it refuses messages.
int ring_terminal(const talk_request& request, const char* remote_host);

}  // namespace rallon
