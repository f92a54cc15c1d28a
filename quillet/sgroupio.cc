/*
 * Connects the shadow group record to the generic database engine. The operations table tells the
 * engine how to copy, free, name, parse and write a record it knows only as an untyped pointer,
 * and the sgdb_ functions cast what comes back to gshadow_entry. As main shows, the lock is taken
 * before opening and released after closing.
 */
#include "quillet/sgroupio.h"

#include "quillet/paths.h"
#include "quillet/record_copy.h"

namespace {

void* parse_gshadow(char* text, size_t size, arena* in) { return gs_parse_into(text, size, in); }

int write_gshadow(const void* record, FILE* stream) {
    return gs_write_record(static_cast<const gshadow_entry*>(record), stream);
}

// The entries are matched by position, so their order must follow the members of cio_record_ops.
constexpr cio_record_ops gshadow_ops = {
    gs_clone, gs_destroy, gs_name_of, parse_gshadow, write_gshadow, fx_gets, fx_puts,
};

}  // namespace

// Starts with the same path as gshadow_file_path, but that constant, which main deletes by, does
// not follow sgdb_set_path.
constinit cio_database gshadow_db{.path = QUILLET_GSHADOW_FILE, .ops = &gshadow_ops};

// What is measured here must match what is filled below, or the strings would run past the block.
// Name "g", password "x", one admin "a" and no members need 2 + 1 pointers and 6 bytes of text.
void* gs_clone(const void* record, arena* in) {
    const auto* from = static_cast<const gshadow_entry*>(record);
    record_layout layout;
    layout_string(&layout, from->name);
    layout_string(&layout, from->passwd);
    layout_list(&layout, from->admins);
    layout_list(&layout, from->members);
    record_filler filler;
    auto* copy = static_cast<gshadow_entry*>(allocate_record(sizeof(gshadow_entry), layout, &filler, in));
    if (!copy) return nullptr;
    copy->admins = fill_list(&filler, from->admins);
    copy->members = fill_list(&filler, from->members);
    copy->name = fill_string(&filler, from->name);
    copy->passwd = fill_string(&filler, from->passwd);
    return copy;
}

// Fits only a clone made without an arena, where one heap block holds everything.
void gs_destroy(void* record) { free(record); }

const char* gs_name_of(const void* record) { return static_cast<const gshadow_entry*>(record)->name; }

int sgdb_set_path(const char* name) { return cio_set_path(&gshadow_db, name); }
int sgdb_exists() { return cio_exists(gshadow_db.path); }
int sgdb_lock() { return cio_lock(&gshadow_db); }
int sgdb_open(int mode) { return cio_open(&gshadow_db, mode); }
const gshadow_entry* sgdb_locate(const char* name) {
    return static_cast<const gshadow_entry*>(cio_locate(&gshadow_db, name));
}
int sgdb_update(const gshadow_entry* record) { return cio_update(&gshadow_db, record); }
int sgdb_remove(const char* name) { return cio_remove(&gshadow_db, name); }
int sgdb_rewind() { return cio_rewind(&gshadow_db); }
const gshadow_entry* sgdb_next() { return static_cast<const gshadow_entry*>(cio_next(&gshadow_db)); }
int sgdb_close() { return cio_close(&gshadow_db); }
int sgdb_unlock() { return cio_unlock(&gshadow_db); }
void sgdb_unlink_line(cio_line* line) { cio_unlink_line(&gshadow_db, line); }
void sgdb_mark_changed() { gshadow_db.changed = true; }
cio_line* sgdb_first_line() { return gshadow_db.head; }
