#include "quillet/sgetgrent.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quillet/fputsx.h"

namespace {

// The line buffer and the member array grow on demand and never shrink, so
// parsing a whole file allocates only a few times.
char* line_buffer;
size_t line_size;
struct member_array {
    char** names = nullptr;
    size_t capacity = 0;
    size_t count = 0;  // of the last record parsed
    ~member_array() { free(names); }
};
member_array members;
struct group result;

// Makes room for index + 1 entries; false (and the array released) when
// memory runs out.  The array doubles, so that a group of a million members
// (a line continued over a million physical lines) costs no more than a
// million groups of one.
bool member_room(size_t index) {
    if (index < members.capacity) return true;
    size_t capacity = index < 50 ? 100 : index * 2;
    auto* grown = static_cast<char**>(realloc(members.names, capacity * sizeof(char*)));
    if (!grown) {
        free(members.names);
        members.names = nullptr;
        members.capacity = 0;
        errno = ENOMEM;
        return false;
    }
    members.names = grown;
    members.capacity = capacity;
    return true;
}

// Every piece before a comma is a name, empty ones included; the piece after
// the last comma counts only when it is not empty.
char** grp_split_members(char* text) {
    size_t index = 0;
    while (text && *text) {
        if (!member_room(index)) return nullptr;
        members.names[index++] = text;
        char* comma = strchrnul(text, ',');
        if (*comma != ',') break;
        *comma = '\0';
        text = comma + 1;
    }
    if (!member_room(index)) return nullptr;
    members.names[index] = nullptr;
    members.count = index;
    return members.names;
}

// The group id by the rules of strtol in base 10, cast to gid_t.  Up to
// nine plain digits, the form every id of a group file has, are converted
// here; any other text (a sign, blanks, more digits, junk) goes to strtol.
gid_t parse_gid(const char* text) {
    unsigned long value = 0;
    size_t i = 0;
    for (; i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (i > 0 && text[i] == '\0') return static_cast<gid_t>(value);
    return static_cast<gid_t>(strtol(text, nullptr, 10));
}

struct group* grp_parse_fields(char* line) {
    // At most four fields; the rest of the line after the fourth is ignored.
    char* fields[4] = {};
    bool colon_left;
    int count = fx_split_fields(line, fields, &colon_left);
    if (count < 3 || fields[2][0] == '\0') return nullptr;

    result.gr_name = fields[0];
    result.gr_passwd = fields[1];
    result.gr_gid = parse_gid(fields[2]);
    result.gr_mem = grp_split_members(count == 4 ? fields[3] : nullptr);
    if (!result.gr_mem) return nullptr;
    return &result;
}

}  // namespace

struct group* grp_parse_line(std::string_view text) {
    char* line = fx_parse_copy(text, &line_buffer, &line_size);
    return line ? grp_parse_fields(line) : nullptr;
}

struct group* grp_parse_in_place(char* text, size_t size) {
    return grp_parse_fields(fx_parse_in_place(text, size));
}

struct group* grp_parse_into(char* text, size_t size, arena* in) {
    const struct group* parsed = grp_parse_in_place(text, size);
    if (!parsed) return nullptr;
    size_t list_size = (members.count + 1) * sizeof(char*);
    auto* record = static_cast<struct group*>(arena_alloc(in, sizeof(struct group) + list_size));
    if (!record) return nullptr;
    *record = *parsed;
    record->gr_mem = reinterpret_cast<char**>(record + 1);
    memcpy(record->gr_mem, parsed->gr_mem, list_size);
    return record;
}
