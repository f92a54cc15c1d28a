// The list of lines of an open database, the index from record names to
// lines, and the operations that walk, look up and change records.
#include <cstdlib>
#include <cstring>

#include "quillet/commonio.h"
#include "quillet/commonio_parts.h"

namespace {

// ---- the name index ----------------------------------------------------------

// Eight bytes a step, the last step overlapping the one before; the final
// mixing spreads every byte into the low bits that pick the slot.
uint32_t hash_name(const char* name) {
    constexpr uint64_t mix = 0xff51afd7ed558ccdull;
    const size_t length = strlen(name);
    uint64_t h = 0x9e3779b97f4a7c15ull ^ length;
    auto take = [&h](uint64_t word) { h = (h ^ word) * mix; };
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        memcpy(&word, name + at, 8);
        take(word);
    }
    if (at < length) {
        uint64_t word = 0;
        if (length >= 8) {
            memcpy(&word, name + length - 8, 8);
        } else {
            for (size_t i = 0; i < length; ++i) word |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
        }
        take(word);
    }
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

// A caller usually passes back the very name it was given.
bool names_equal(const char* a, const char* b) { return a == b || strcmp(a, b) == 0; }

const char* name_of_line(const cio_database* db, const cio_line* line) {
    const char* name = db->ops->name_of(line->record);
    return name ? name : "";
}

// The slot that holds the ring of name, or the empty slot where it belongs.
// The hash kept in the slot spares a visit to the line of every other name
// met on the way.
size_t index_find_slot(const cio_database* db, const char* name, uint32_t hash) {
    const cio_storage* st = db->storage;
    size_t mask = st->index_capacity - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const cio_index_slot& slot = st->index[i];
        if (!slot.last) return i;
        if (slot.hash == hash && strcmp(name_of_line(db, slot.last), name) == 0) return i;
    }
}

// The table is a piece of the arena; a table outgrown keeps its room until
// the close, which at most doubles what the index holds.
bool index_resize(cio_storage* st, size_t capacity) {
    if (capacity > SIZE_MAX / sizeof(cio_index_slot)) {
        errno = ENOMEM;
        return false;
    }
    auto* table = static_cast<cio_index_slot*>(arena_alloc(&st->memory, capacity * sizeof(cio_index_slot)));
    if (!table) return false;
    size_t mask = capacity - 1;
    for (size_t i = 0; i < st->index_capacity; ++i) {
        if (!st->index[i].last) continue;
        size_t j = st->index[i].hash & mask;
        while (table[j].last) j = (j + 1) & mask;
        table[j] = st->index[i];
    }
    st->index = table;
    st->index_capacity = capacity;
    return true;
}

// Adds a line that holds a record behind every line of the same name: the
// lines are added in list order, and a record is added as a new line only
// when no line has its name.
bool index_add_hashed(cio_database* db, cio_line* line, const char* name, uint32_t hash) {
    cio_storage* st = db->storage;
    if ((st->index_count + 1) * 4 > st->index_capacity * 3 &&
        !index_resize(st, st->index_capacity ? st->index_capacity * 2 : 64))
        return false;
    cio_index_slot& slot = st->index[index_find_slot(db, name, hash)];
    if (slot.last) {
        line->same_name = slot.last->same_name;
        slot.last->same_name = line;
        line->first_of_name = false;
    } else {
        line->same_name = line;
        line->first_of_name = true;
        slot.hash = hash;
        ++st->index_count;
    }
    slot.last = line;
    return true;
}

bool index_add(cio_database* db, cio_line* line) {
    const char* name = name_of_line(db, line);
    return index_add_hashed(db, line, name, hash_name(name));
}

// The index is made on the first look-up: a database that is only walked
// (the group file, during a conversion) never pays for one.
bool index_build(cio_database* db) {
    cio_storage* st = db->storage;
    size_t capacity = 64;
    while (capacity * 3 < st->record_lines * 4) capacity *= 2;
    if (!index_resize(st, capacity)) return false;
    st->index_built = true;
    for (cio_line* line = db->head; line; line = line->next) {
        if (line->record && !index_add(db, line)) {
            st->index = nullptr;
            st->index_capacity = st->index_count = 0;
            st->index_built = false;
            return false;
        }
    }
    return true;
}

// The first line of that name in list order; null when there is none.
// Without memory for the index the list is walked instead: slowly, but a
// name that is there is never reported missing.
cio_line* index_first(cio_database* db, const char* name) {
    cio_storage* st = db->storage;
    if (!st) return nullptr;
    if (!st->index_built && !index_build(db)) {
        for (cio_line* line = db->head; line; line = line->next)
            if (line->record && strcmp(name_of_line(db, line), name) == 0) return line;
        return nullptr;
    }
    if (st->index_count == 0) return nullptr;
    cio_line* last = st->index[index_find_slot(db, name, hash_name(name))].last;
    return last ? last->same_name : nullptr;
}

void index_remove(cio_database* db, cio_line* line) {
    cio_storage* st = db->storage;
    if (!st->index_built) return;
    const char* name = name_of_line(db, line);
    size_t i = index_find_slot(db, name, hash_name(name));
    cio_line* last = st->index[i].last;
    if (!last) return;
    if (line->same_name != line) {
        cio_line* before = line;
        while (before->same_name != line) before = before->same_name;
        before->same_name = line->same_name;
        if (last == line) st->index[i].last = before;
        if (line->first_of_name) line->same_name->first_of_name = true;
        line->same_name = nullptr;
        line->first_of_name = false;
        return;
    }
    line->first_of_name = false;
    // The name's last line: empty the slot and shift the probe run behind it
    // back, so that no later entry becomes unreachable.
    line->same_name = nullptr;
    --st->index_count;
    size_t mask = st->index_capacity - 1;
    size_t hole = i;
    for (size_t j = (i + 1) & mask; st->index[j].last; j = (j + 1) & mask) {
        size_t home = st->index[j].hash & mask;
        bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        st->index[hole] = st->index[j];
        hole = j;
    }
    st->index[hole] = cio_index_slot{};
}

// ---- the list ----------------------------------------------------------------

bool is_marker(const cio_database* db, const cio_line* line) {
    return line->record ? cio_begins_with_marker(name_of_line(db, line)) : line->marker;
}

cio_line* new_line(cio_storage* st) {
    auto* line = static_cast<cio_line*>(arena_alloc(&st->memory, sizeof(cio_line)));
    if (line) *line = cio_line{};
    return line;
}

void cio_insert_new(cio_database* db, cio_line* line) {
    cio_storage* st = db->storage;
    if (!st->marker_known) {
        st->first_marker = nullptr;
        for (cio_line* l = db->head; l; l = l->next) {
            if (is_marker(db, l)) {
                st->first_marker = l;
                break;
            }
        }
        st->marker_known = true;
    }
    cio_line* before = st->first_marker;
    if (!before) {
        cio_append(db, line);
    } else {
        line->next = before;
        line->prev = before->prev;
        if (before->prev) before->prev->next = line;
        else db->head = line;
        before->prev = line;
    }
    if (is_marker(db, line)) st->first_marker = line;
}


}  // namespace

void cio_append(cio_database* db, cio_line* line) {
    line->next = nullptr;
    line->prev = db->tail;
    if (db->tail) db->tail->next = line;
    else db->head = line;
    db->tail = line;
}

int cio_rewind(cio_database* db) {
    if (!db->is_open) {
        errno = EINVAL;
        return 0;
    }
    db->cursor = nullptr;
    return 1;
}

const void* cio_next(cio_database* db) {
    if (!db->is_open) {
        errno = EINVAL;
        return nullptr;
    }
    cio_line* line = db->cursor ? db->cursor->next : db->head;
    while (line && !line->record) line = line->next;
    db->cursor = line;
    return line ? line->record : nullptr;
}

const void* cio_locate(cio_database* db, const char* name) {
    if (!db->is_open) {
        errno = EINVAL;
        return nullptr;
    }
    // Callers often look names up in the order of the file (the groups of
    // the group file, in the shadow file): the record after the last one
    // found is tried first, without a probe into the index.
    cio_storage* st = db->storage;
    if (st && st->index_built && db->cursor) {
        cio_line* next = db->cursor->next;
        for (int skipped = 0; next && !next->record && skipped < 4; ++skipped) next = next->next;
        if (next && next->record && next->first_of_name && strcmp(name_of_line(db, next), name) == 0) {
            db->cursor = next;
            return next->record;
        }
    }
    errno = ENOENT;
    cio_line* line = index_first(db, name);
    if (!line) return nullptr;
    db->cursor = line;
    return line->record;
}

int cio_update(cio_database* db, const void* record) {
    if (!db->is_open || db->read_only) {
        errno = EINVAL;
        return 0;
    }
    const char* name = db->ops->name_of(record);
    if (!name) name = "";
    // The record under the cursor is the one the caller is looking at: with
    // two lines of one name, the later one is replaced when the caller got
    // it from cio_next, and a walk never comes back to a line it has passed.
    cio_line* line = db->cursor;
    if (!line || !line->record || !names_equal(name_of_line(db, line), name)) line = index_first(db, name);
    // The copy is the database's own, in its arena: the caller's record
    // may point anywhere, into another database's records too.
    void* copy = db->ops->clone(record, &db->storage->memory);
    if (!copy) {
        errno = ENOMEM;
        return 0;
    }
    if (line) {
        line->record = copy;
        line->changed = true;
        db->cursor = line;
        db->changed = true;
        return 1;
    }
    line = new_line(db->storage);
    if (!line) return 0;
    line->record = copy;
    line->changed = true;
    if (db->storage->index_built && !index_add(db, line)) {
        line->record = nullptr;
        return 0;
    }
    cio_insert_new(db, line);
    db->changed = true;
    return 1;
}

void cio_unlink_line(cio_database* db, cio_line* line) {
    cio_storage* st = db->storage;
    if (db->cursor == line) db->cursor = line->next;
    if (line->record) index_remove(db, line);
    if (st->first_marker == line) st->marker_known = false;
    if (line->prev) line->prev->next = line->next;
    else db->head = line->next;
    if (line->next) line->next->prev = line->prev;
    else db->tail = line->prev;
    // The line keeps its own links, so a caller that walks the list and
    // takes lines out of it on the way can go on from the one it took out.
    db->changed = true;
}

int cio_remove(cio_database* db, const char* name) {
    if (!db->is_open || db->read_only) {
        errno = EINVAL;
        return 0;
    }
    errno = ENOENT;
    cio_line* line = index_first(db, name);
    if (!line) return 0;
    cio_unlink_line(db, line);
    line->record = nullptr;
    return 1;
}
