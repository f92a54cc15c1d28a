// Turns an accepted request into its reply: the table for LEAVE_INVITE,
// LOOK_UP and DELETE; the login records and the announcer for ANNOUNCE.
#pragma once

#include "rallon/talk.h"

namespace rallon {

// Brings the request into its accepted form (names terminated) and fills the
// reply; the outcome is the reply's answer, id and talk_addr.
void process_request(talk_request& request, talk_reply& reply, const char* remote_host);

}  // namespace rallon
