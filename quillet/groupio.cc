#include "quillet/groupio.h"

#include "quillet/paths.h"
#include "quillet/record_copy.h"
#include "quillet/sgetgrent.h"

namespace {

void* parse_group(std::string_view text) { return grp_parse_line(text); }

constexpr cio_record_ops group_ops = {
    grp_clone, grp_destroy, grp_name_of, parse_group, grp_write_record, fx_gets, fx_puts,
};

}  // namespace

constinit cio_database group_db{.path = QUILLET_GROUP_FILE, .ops = &group_ops};

void* grp_clone(const void* record) {
    const auto* from = static_cast<const struct group*>(record);
    record_layout layout;
    layout_string(&layout, from->gr_name);
    layout_string(&layout, from->gr_passwd);
    layout_list(&layout, from->gr_mem);
    record_filler filler;
    auto* copy = static_cast<struct group*>(allocate_record(sizeof(struct group), layout, &filler));
    if (!copy) return nullptr;
    copy->gr_mem = fill_list(&filler, from->gr_mem);
    copy->gr_name = fill_string(&filler, from->gr_name);
    copy->gr_passwd = fill_string(&filler, from->gr_passwd);
    copy->gr_gid = from->gr_gid;
    return copy;
}

void grp_destroy(void* record) { free(record); }

const char* grp_name_of(const void* record) { return static_cast<const struct group*>(record)->gr_name; }

int grp_write_record(const void* record, FILE* stream) {
    return putgrent(static_cast<const struct group*>(record), stream) == -1 ? -1 : 0;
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
