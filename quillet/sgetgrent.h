// The parser of /etc/group lines: name:password:gid[:member,member...].
#pragma once

#include <grp.h>

#include <string_view>

#include "quillet/arena.h"

// The group record that the text describes, in storage of this module that
// the next call overwrites; null when the text is no group record or memory
// runs out (errno ENOMEM).  The text ends at its first NUL byte, as it would for the
// system's own readers of the file.
struct group* grp_parse_line(std::string_view text);

// The same for a line without its newline, cut into the record's strings
// where it stands: text[size] must be writable too.
struct group* grp_parse_in_place(char* text, size_t size);

// The same again, but the record and its member list are a new block of the
// arena (the strings stay in the text); null with errno ENOMEM when the
// arena runs out too.
struct group* grp_parse_into(char* text, size_t size, arena* in);
