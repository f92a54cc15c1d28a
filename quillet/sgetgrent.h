// The parser of /etc/group lines: name:password:gid[:member,member...].
#pragma once

#include <grp.h>

#include <string_view>

// The group record that the text describes, in storage of this module that
// the next call overwrites; null when the text is no group record or memory
// runs out.  The text ends at its first NUL byte, as it would for the
// system's own readers of the file.
struct group* grp_parse_line(std::string_view text);
