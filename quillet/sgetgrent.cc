#include "quillet/sgetgrent.h"

#include <cstdlib>
#include <cstring>

#include "quillet/fputsx.h"

namespace {

// The line buffer and the member array grow on demand and never shrink, so
// parsing a whole file allocates only a few times.
char* line_buffer;
size_t line_size;
char** members;
size_t members_capacity;
struct group result;

// Makes room for index + 1 entries; false (and the array released) when
// memory runs out.
bool member_room(size_t index) {
    if (index < members_capacity) return true;
    size_t capacity = index + 100;
    auto* grown = static_cast<char**>(realloc(members, capacity * sizeof(char*)));
    if (!grown) {
        free(members);
        members = nullptr;
        members_capacity = 0;
        return false;
    }
    members = grown;
    members_capacity = capacity;
    return true;
}

// Every piece before a comma is a name, empty ones included; the piece after
// the last comma counts only when it is not empty.
char** grp_split_members(char* text) {
    size_t index = 0;
    while (text && *text) {
        if (!member_room(index)) return nullptr;
        members[index++] = text;
        char* comma = strchr(text, ',');
        if (!comma) break;
        *comma = '\0';
        text = comma + 1;
    }
    if (!member_room(index)) return nullptr;
    members[index] = nullptr;
    return members;
}

}  // namespace

struct group* grp_parse_line(std::string_view text) {
    char* line = fx_parse_copy(text, &line_buffer, &line_size);
    if (!line) return nullptr;
    // At most four fields; the rest of the line after the fourth is ignored.
    char* fields[4] = {};
    bool colon_left;
    int count = fx_split_fields(line, fields, &colon_left);
    if (count < 3 || fields[2][0] == '\0') return nullptr;

    result.gr_name = fields[0];
    result.gr_passwd = fields[1];
    result.gr_gid = static_cast<gid_t>(strtol(fields[2], nullptr, 10));
    result.gr_mem = grp_split_members(count == 4 ? fields[3] : nullptr);
    if (!result.gr_mem) return nullptr;
    return &result;
}
