/*
 * Keeps the invitations in a heap-allocated, doubly linked list headed by invite_list, with new
 * entries pushed at the head. Both finders go through search, which drops expired entries before
 * it matches, so stale ones go without a timer. insert_table does not look for duplicates; its
 * callers in rallon/process.cc call find_request first. Deletion goes by id alone and sweeps
 * nothing.
 */
#include "rallon/table.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "rallon/config.h"
#include "rallon/logging.h"
#include "rallon/print.h"

namespace rallon {

namespace {

invite_entry* invite_list = nullptr;
int id_counter = 0;

std::int32_t now() { return static_cast<std::int32_t>(std::time(nullptr)); }

// The trace reads the entry, so it comes before the free. A null prev marks the head, whose
// removal moves invite_list.
void deleteit(invite_entry* entry) {
    trace_request("deleteit", entry->request);
    if (entry->prev == nullptr)
        invite_list = entry->next;
    else
        entry->prev->next = entry->next;
    if (entry->next != nullptr) entry->next->prev = entry->prev;
    std::free(entry);
}

void sweep_expired() {
    std::int32_t current = now();
    for (invite_entry* entry = invite_list; entry != nullptr;) {
        // Read before deleteit can free the entry.
        invite_entry* following = entry->next;
        if (current - entry->stamp > INVITE_LIFETIME) {
            trace_request("deleting expired entry", entry->request);
            deleteit(entry);
        }
        entry = following;
    }
}

bool same_name(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A LOOK_UP finds the invitation its caller left: the names crossed.
bool crossed_invitation(const talk_request& look_up, const talk_request& stored) {
    // If alice left an invitation for bob, stored.l_user is alice and stored.r_user is bob; bob's
    // look-up has them the other way round. A stored ANNOUNCE with the same names does not count.
    return same_name(look_up.l_user, stored.r_user) && same_name(look_up.r_user, stored.l_user) &&
           stored.type == LEAVE_INVITE;
}

// A request repeated by the same client process, of the same kind.
bool same_request(const talk_request& request, const talk_request& stored) {
    return same_name(request.r_user, stored.r_user) && same_name(request.l_user, stored.l_user) &&
           request.type == stored.type && request.caller_pid == stored.caller_pid;
}

// The searches: the expired entries go first, then the rest are traced
// newest first up to the first that matches.
invite_entry* search(const char* label, const talk_request& wanted,
                     bool (*matches)(const talk_request& wanted, const talk_request& stored)) {
    sweep_expired();
    trace_request(label, wanted);
    for (invite_entry* entry = invite_list; entry != nullptr; entry = entry->next) {
        trace_request("", entry->request);
        if (matches(wanted, entry->request)) return entry;
    }
    return nullptr;
}

}  // namespace

// Ids run from 1 to INVITE_ID_MODULUS - 1 and then start again at 1. 0 is skipped, being what
// process_request leaves in a reply that concerns no entry.
std::uint32_t next_invite_id() {
    id_counter = (id_counter + 1) % INVITE_ID_MODULUS;
    if (id_counter == 0) id_counter = 1;
    return static_cast<std::uint32_t>(id_counter);
}

void insert_table(talk_request& request, talk_reply& reply) {
    std::uint32_t id = next_invite_id();
    // Set before the copy below, or the stored request would keep the client's id and
    // delete_invite could not find it by the new one.
    request.id = id;
    reply.id = id;
    auto* entry = static_cast<invite_entry*>(std::malloc(sizeof(invite_entry)));
    if (entry == nullptr) {
        log_message(LOG_ERR, "insert_table: Out of memory");
        _exit(1);
    }
    entry->stamp = now();
    entry->request = request;
    entry->next = invite_list;
    entry->prev = nullptr;
    if (invite_list != nullptr) invite_list->prev = entry;
    invite_list = entry;
}

talk_request* find_match(const talk_request& look_up) {
    invite_entry* entry = search("find_match", look_up, crossed_invitation);
    return entry != nullptr ? &entry->request : nullptr;
}

talk_request* find_request(const talk_request& request) {
    invite_entry* entry = search("find_request", request, same_request);
    if (entry == nullptr) return nullptr;
    // A repeated request renews the entry's life; find_match leaves the stamp alone, so look-ups
    // do not.
    entry->stamp = now();
    return &entry->request;
}

int delete_invite(std::uint32_t id) {
    trace_text("delete_invite(%d)\n", static_cast<int>(id));
    for (invite_entry* entry = invite_list; entry != nullptr; entry = entry->next) {
        if (entry->request.id == id) {
            // The return must follow at once, as the loop's step would read the freed entry.
            deleteit(entry);
            return SUCCESS;
        }
        trace_request("", entry->request);
    }
    return NOT_HERE;
}

}  // namespace rallon
