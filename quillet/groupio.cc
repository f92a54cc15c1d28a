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

// Makes room for size bytes in the line buffer, keeping the used bytes.
bool line_room(size_t used, size_t size) {
    if (used + size <= line_size) return true;
    size_t grown_size = (used + size) * 2;
    auto* grown = static_cast<char*>(realloc(line_buffer, grown_size));
    if (!grown) return false;
    line_buffer = grown;
    line_size = grown_size;
    return true;
}

// Appends a field to the line at *used, followed by one more byte of room;
// false (EINVAL) when it holds one of the stop bytes, which would break the
// line apart, or when memory runs out.
bool append_field(size_t* used, const char* text, const char* stops) {
    if (!text) text = "";
    size_t length = strcspn(text, stops);
    if (text[length] != '\0') {
        errno = EINVAL;
        return false;
    }
    if (!line_room(*used, length + 1)) return false;
    memcpy(line_buffer + *used, text, length);
    *used += length;
    return true;
}

// Writes value in decimal backwards from end, two digits a step; returns
// where the digits begin.
char* format_decimal(char* end, unsigned long value) {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (value >= 100) {
        unsigned pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        *--end = pairs[pair + 1];
        *--end = pairs[pair];
    }
    if (value >= 10) {
        unsigned pair = static_cast<unsigned>(value) * 2;
        *--end = pairs[pair + 1];
        *--end = pairs[pair];
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

void* parse_group(char* text, size_t size, arena* in) { return grp_parse_into(text, size, in); }

constexpr cio_record_ops group_ops = {
    grp_clone, grp_destroy, grp_name_of, parse_group, grp_write_record, fx_gets, fx_puts,
};

}  // namespace

constinit cio_database group_db{.path = QUILLET_GROUP_FILE, .ops = &group_ops};

void* grp_clone(const void* record, arena* in) {
    const auto* from = static_cast<const struct group*>(record);
    record_layout layout;
    layout_string(&layout, from->gr_name);
    layout_string(&layout, from->gr_passwd);
    layout_list(&layout, from->gr_mem);
    record_filler filler;
    auto* copy = static_cast<struct group*>(allocate_record(sizeof(struct group), layout, &filler, in));
    if (!copy) return nullptr;
    copy->gr_mem = fill_list(&filler, from->gr_mem);
    copy->gr_name = fill_string(&filler, from->gr_name);
    copy->gr_passwd = fill_string(&filler, from->gr_passwd);
    copy->gr_gid = from->gr_gid;
    return copy;
}

void grp_destroy(void* record) { free(record); }

const char* grp_name_of(const void* record) { return static_cast<const struct group*>(record)->gr_name; }

// The line the system's group-record writer makes, built in memory and
// written in one piece: name, password, group id in decimal (left empty for
// a name that begins with "+" or "-") and the members joined by commas.  A
// record it would refuse (no stream, no name, a colon or newline in a field,
// a comma in a member) is refused here too, with EINVAL.  A line that would
// end in a backslash gets fx_line_guard before its newline, which the system's
// writer does not know of: this program's reader would join the next line to
// it.
int grp_write_record(const void* record, FILE* stream) {
    const auto* group = static_cast<const struct group*>(record);
    if (!group || !stream || !group->gr_name) {
        errno = EINVAL;
        return -1;
    }
    size_t used = 0;
    if (!append_field(&used, group->gr_name, ":\n")) return -1;
    line_buffer[used++] = ':';
    if (!append_field(&used, group->gr_passwd, ":\n")) return -1;
    line_buffer[used++] = ':';
    char digits[24];
    if (!line_room(used, sizeof digits + 1)) return -1;
    if (group->gr_name[0] != '+' && group->gr_name[0] != '-') {
        char* first = format_decimal(digits + sizeof digits, group->gr_gid);
        auto length = static_cast<size_t>(digits + sizeof digits - first);
        memcpy(line_buffer + used, first, length);
        used += length;
    }
    line_buffer[used++] = ':';
    for (size_t i = 0; group->gr_mem && group->gr_mem[i]; ++i) {
        if (i) line_buffer[used++] = ',';
        if (!append_field(&used, group->gr_mem[i], ":,\n")) return -1;
    }
    if (!line_room(used, fx_line_guard.size() + 1)) return -1;
    if (fx_needs_line_guard(std::string_view(line_buffer, used))) {
        memcpy(line_buffer + used, fx_line_guard.data(), fx_line_guard.size());
        used += fx_line_guard.size();
    }
    line_buffer[used++] = '\n';
    // This program has one thread; the stream's lock would only cost.
    return fwrite_unlocked(line_buffer, 1, used, stream) == used ? 0 : -1;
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
