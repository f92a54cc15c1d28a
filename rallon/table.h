// The invitation table: the requests accepted for later (LEAVE_INVITE and
// ANNOUNCE), newest first, each living until it is deleted or a search finds
// it untouched for more than INVITE_LIFETIME seconds.
#pragma once

#include <cstdint>

#include "rallon/talk.h"

namespace rallon {

struct invite_entry {
    invite_entry* next;   // older
    invite_entry* prev;   // newer
    talk_request request; // its id is the entry's id
    std::int32_t stamp;   // stored, or last found by find_request
};

std::uint32_t next_invite_id();
// Stores a copy of the request under a fresh id, which also goes into the
// request and the reply.
void insert_table(talk_request& request, talk_reply& reply);
// The stored request stays valid until the next find_match, find_request or
// delete_invite.
talk_request* find_match(const talk_request& look_up);
talk_request* find_request(const talk_request& request);
int delete_invite(std::uint32_t id);

}  // namespace rallon
