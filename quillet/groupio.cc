#include "quillet/groupio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quillet/paths.h"
#include "quillet/record_copy.h"
#include "quillet/sgetgrent.h"

namespace {

// The line being written; it grows to the longest line so far.
char* line_buffer;
size_t line_size;

// The length of a field the group line can hold, with no field separator
// or line end in it; false for any other.
bool field_length(const char* text, const char* forbidden, size_t* length) {
    *length = text ? strcspn(text, forbidden) : 0;
    return !text || text[*length] == '\0';
}

void* parse_group(std::string_view text) { return grp_parse_line(text); }

constexpr cio_record_ops group_ops = {
    grp_clone, grp_destroy, grp_name_of, parse_group, grp_write_record, fx_gets, fx_puts,
};

}  // namespace

constinit cio_database group_db{.path = QUILLET_GROUP_FILE, .ops = &group_ops};

void* grp_clone(const void* record, arena* in, const void* like_record) {
    const auto* from = static_cast<const struct group*>(record);
    const struct group none{};
    const auto* like = like_record ? static_cast<const struct group*>(like_record) : &none;
    record_layout layout;
    layout_string(&layout, from->gr_name, like->gr_name);
    layout_string(&layout, from->gr_passwd, like->gr_passwd);
    layout_list(&layout, from->gr_mem, like->gr_mem);
    record_filler filler;
    auto* copy = static_cast<struct group*>(allocate_record(sizeof(struct group), layout, &filler, in));
    if (!copy) return nullptr;
    copy->gr_mem = fill_list(&filler, from->gr_mem, like->gr_mem);
    copy->gr_name = fill_string(&filler, from->gr_name, like->gr_name);
    copy->gr_passwd = fill_string(&filler, from->gr_passwd, like->gr_passwd);
    copy->gr_gid = from->gr_gid;
    return copy;
}

void grp_destroy(void* record) { free(record); }

const char* grp_name_of(const void* record) { return static_cast<const struct group*>(record)->gr_name; }

// The line the system's group-record writer makes, built in memory and
// written in one piece: name, password, group id in decimal (left empty for
// a name that begins with "+" or "-") and the members joined by commas.  A
// record it would refuse (no stream, no name, a colon or newline in a field,
// a comma in a member) is refused here too, with EINVAL.
int grp_write_record(const void* record, FILE* stream) {
    const auto* group = static_cast<const struct group*>(record);
    size_t name_length, passwd_length, member_length;
    if (!group || !stream || !group->gr_name || !field_length(group->gr_name, ":\n", &name_length) ||
        !field_length(group->gr_passwd, ":\n", &passwd_length)) {
        errno = EINVAL;
        return -1;
    }
    const char* passwd = group->gr_passwd ? group->gr_passwd : "";
    size_t size = name_length + passwd_length + 32;  // separators, the id and the newline
    for (size_t i = 0; group->gr_mem && group->gr_mem[i]; ++i) {
        if (!field_length(group->gr_mem[i], ":,\n", &member_length)) {
            errno = EINVAL;
            return -1;
        }
        size += member_length + 1;
    }
    if (size > line_size) {
        auto* grown = static_cast<char*>(realloc(line_buffer, size));
        if (!grown) return -1;
        line_buffer = grown;
        line_size = size;
    }

    char* end = line_buffer;
    auto append = [&end](const char* text, size_t length) {
        memcpy(end, text, length);
        end += length;
    };
    append(group->gr_name, name_length);
    *end++ = ':';
    append(passwd, passwd_length);
    *end++ = ':';
    if (group->gr_name[0] != '+' && group->gr_name[0] != '-') {
        char digits[24];
        char* first = digits + sizeof digits;
        unsigned long gid = group->gr_gid;
        do *--first = static_cast<char>('0' + gid % 10);
        while ((gid /= 10) != 0);
        append(first, static_cast<size_t>(digits + sizeof digits - first));
    }
    *end++ = ':';
    for (size_t i = 0; group->gr_mem && group->gr_mem[i]; ++i) {
        if (i) *end++ = ',';
        append(group->gr_mem[i], strlen(group->gr_mem[i]));
    }
    *end++ = '\n';
    size_t length = static_cast<size_t>(end - line_buffer);
    return fwrite(line_buffer, 1, length, stream) == length ? 0 : -1;
}

int grdb_set_path(const char* name) { return cio_set_path(&group_db, name); }
int grdb_lock() { return cio_lock(&group_db); }
int grdb_open(int mode) { return cio_open(&group_db, mode); }
const struct group* grdb_locate(const char* name) {
    return static_cast<const struct group*>(cio_locate(&group_db, name));
}
int grdb_update(const struct group* record) { return cio_update(&group_db, record); }
int grdb_remove(const char* name) { return cio_remove(&group_db, name); }
int grdb_rewind() { return cio_rewind(&group_db); }
const struct group* grdb_next() { return static_cast<const struct group*>(cio_next(&group_db)); }
int grdb_close() { return cio_close(&group_db); }
int grdb_unlock() { return cio_unlock(&group_db); }
void grdb_unlink_line(cio_line* line) { cio_unlink_line(&group_db, line); }
void grdb_mark_changed() { group_db.changed = true; }
cio_line* grdb_first_line() { return group_db.head; }
