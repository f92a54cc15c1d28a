// The banner of an announcement, for the tests that check its text apart
// from the child that writes it; the daemon itself rings only through
// announce.
#pragma once

#include "rallon/talk.h"

namespace rallon {

void write_banner(int fd, const talk_request& request, const char* remote_host);
char printable_or_question(char c);

}  // namespace rallon
