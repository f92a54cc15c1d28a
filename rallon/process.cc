#include "rallon/process.h"

#include <sys/stat.h>
#include <utmp.h>

#include <cstring>
#include <ctime>

#include "rallon/announce.h"
#include "rallon/print.h"
#include "rallon/repairs.h"
#include "rallon/table.h"

namespace rallon {

namespace {

constexpr std::size_t LINE_SIZE = sizeof(utmp{}.ut_line);
constexpr std::size_t NAME_SIZE = sizeof(utmp{}.ut_user);

void copy_terminated(char* out, const char* in, std::size_t width) {
    std::memcpy(out, in, width);
    out[width] = '\0';
}

int utmp_user_differs(const utmp& record, const char* user) {
    char wanted[USER_FIELD_SIZE + 1];
    char logged[NAME_SIZE + 1];
    std::strncpy(wanted, user, USER_FIELD_SIZE);
    wanted[USER_FIELD_SIZE] = '\0';
    copy_terminated(logged, record.ut_user, NAME_SIZE);
    if (std::strcmp(wanted, logged) == 0) {
        trace_text("utmp: %s==%s\n", wanted, logged);
        return 0;
    }
    trace_text("utmp: %s!=%s\n", wanted, logged);
    return 1;
}

// 0 with the access time stored, FAILED when the terminal cannot be
// inspected, PERMISSION_DENIED when it refuses messages.
int terminal_accepts_messages(const char* terminal, std::time_t* access_time) {
    struct stat st;
    // Relative: the daemon's working directory is the device directory.
    if (stat(terminal, &st) != 0) return FAILED;
    // The terminal refuses messages when its group may not write to it.
    if ((st.st_mode & S_IWGRP) == 0) return PERMISSION_DENIED;
    *access_time = st.st_atime;
    return 0;
}

// SUCCESS, NOT_HERE or PERMISSION_DENIED; the chosen terminal is left in r_tty.
int locate_callee_terminal(const char* user, char (&r_tty)[TTY_FIELD_SIZE]) {
    bool found = false, usable = false;
    std::time_t best_time = 0;
    char best[LINE_SIZE + 1] = "";

    setutent();
    while (const utmp* record = getutent()) {
        if (record->ut_type != USER_PROCESS) continue;
        if (utmp_user_differs(*record, user)) continue;
        char line[LINE_SIZE + 1];
        copy_terminated(line, record->ut_line, LINE_SIZE);
        if (r_tty[0] != '\0' && std::strcmp(r_tty, line) == 0) {
            endutent();
            return SUCCESS;
        }
        found = true;
        // A name that does not fit the request's field cannot be handed to
        // the announcer whole, and a cut one would name another terminal.
        if (std::strlen(line) >= TTY_FIELD_SIZE) continue;
        std::time_t access_time = 0;
        if (terminal_accepts_messages(line, &access_time) != 0) continue;
        usable = true;
        if (access_time > best_time) {
            best_time = access_time;
            std::strcpy(best, line);
        }
    }
    endutent();
    std::memset(r_tty, 0, TTY_FIELD_SIZE);
    std::memcpy(r_tty, best, std::strlen(best));
    if (!found) return NOT_HERE;
    if (!usable) return PERMISSION_DENIED;
    return SUCCESS;
}

void handle_announce(talk_request& request, talk_reply& reply, const char* remote_host) {
    int rc = locate_callee_terminal(request.r_user, request.r_tty);
    if (rc != SUCCESS) {
        reply.answer = static_cast<std::uint8_t>(rc);
        return;
    }
    talk_request* stored = find_request(request);
    if (stored == nullptr) {
        insert_table(request, reply);
        reply.answer = static_cast<std::uint8_t>(announce(request, remote_host));
        return;
    }
    // A client that lost our reply sends the same id again; one that starts a
    // new round sends a greater one.  Some clients count in the other byte
    // order, which the second test allows for.
    bool reannounce = request.id > stored->id || stored->id == swap32(swap32(request.id) - 1);
    if (reannounce) {
        stored->id = next_invite_id();
        reply.id = stored->id;
        reply.answer = static_cast<std::uint8_t>(announce(request, remote_host));
        return;
    }
    reply.id = stored->id;
    reply.answer = SUCCESS;
}

}  // namespace

void process_request(talk_request& request, talk_reply& reply, const char* remote_host) {
    std::memset(&reply, 0, sizeof reply);
    request.l_user[USER_FIELD_SIZE - 1] = '\0';
    request.r_user[USER_FIELD_SIZE - 1] = '\0';
    request.r_tty[TTY_FIELD_SIZE - 1] = '\0';
    reply.version = PROTOCOL_VERSION;
    reply.type = request.type;
    reply.id = 0;
    trace_request("process_request", request);

    switch (request.type) {
    case LEAVE_INVITE:
        if (talk_request* stored = find_request(request)) {
            reply.id = stored->id;
            reply.answer = SUCCESS;
        } else {
            insert_table(request, reply);
            reply.answer = SUCCESS;
        }
        break;
    case LOOK_UP:
        if (talk_request* invite = find_match(request)) {
            reply.id = invite->id;
            reply.talk_addr = invite->talk_addr;
            reply.answer = SUCCESS;
        } else {
            reply.answer = NOT_HERE;
        }
        break;
    case DELETE:
        reply.answer = static_cast<std::uint8_t>(delete_invite(request.id));
        break;
    case ANNOUNCE:
        handle_announce(request, reply, remote_host);
        break;
    default:
        reply.answer = UNKNOWN_REQUEST;
        break;
    }
    trace_reply("process_request", reply);
}

}  // namespace rallon
