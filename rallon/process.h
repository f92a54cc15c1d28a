// Turns an accepted request into its reply: the table for LEAVE_INVITE,
// LOOK_UP and DELETE; the login records and the announcer for ANNOUNCE.
#pragma once

#include <utmp.h>

#include <ctime>

#include "rallon/talk.h"

namespace rallon {

// Brings the request into its accepted form (names terminated) and fills the
// reply; the outcome is the reply's answer, id and talk_addr.
void process_request(talk_request& request, talk_reply& reply, const char* remote_host);
void handle_announce(talk_request& request, talk_reply& reply, const char* remote_host);
// SUCCESS, NOT_HERE or PERMISSION_DENIED; the chosen terminal is left in r_tty.
int locate_callee_terminal(const char* user, char (&r_tty)[TTY_FIELD_SIZE]);
int utmp_user_differs(const utmp& record, const char* user);
// 0 with the access time stored, FAILED when the terminal cannot be
// inspected, PERMISSION_DENIED when it refuses messages.
int terminal_accepts_messages(const char* terminal, std::time_t* access_time);

}  // namespace rallon
