#include "quillet/commonio.h"

#include <fcntl.h>
#include <pthread.h>
#include <shadow.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "quillet/processors.h"
#include "quillet/record_copy.h"
#include "quillet/write_behind.h"

struct cio_index_slot {
    uint32_t hash;
    cio_line* last;
};

// What an open database holds besides its list: the arena its lines, their
// copied texts and their records live in, the index from record names to
// lines, and the window through which the texts of lines are read back from
// the file.
constexpr size_t max_byte_pieces = 4;
constexpr size_t max_holds = 4;
constexpr size_t max_cut_threads = 6;  // threads that read and cut one large piece of the file

struct cio_storage {
    char* window;
    size_t window_capacity;
    uint64_t window_start;  // file offset of window[0]
    size_t window_size;
    struct stat loaded;     // the file as it was read

    // Nothing in it is released before the database is closed: a replaced
    // or removed record keeps its room, and a later copy may share its
    // fields.  The lines and records that each further thread cuts from a
    // large file are in an arena of its own.
    arena memory;
    arena helper_memory[max_cut_threads - 1];

    // Open addressing with linear probing; a slot holds the last line of the
    // ring of lines that share one name, so the first line in file order is
    // one step away and a line read later is added at the ring's end.
    struct cio_index_slot* index;
    size_t index_capacity;  // a power of two
    size_t index_count;
    size_t record_lines;  // lines read that hold a record, for sizing the index
    bool index_built;

    // The first line whose name or text begins with "+" or "-", where a new
    // record goes in front; valid only while marker_known is set.
    cio_line* first_marker;
    bool marker_known;

    // The pieces of the arena that hold the file's bytes, which the records
    // parsed in place point into.  A copy of a record made for another
    // database may point at these strings too, rather than copy them: that
    // database then holds this storage, which outlives its own database's
    // close until the last holder is closed as well.  (The conversion copies
    // a million passwords from the shadow file into the group file this way
    // without copying their bytes.)  A storage that holds others is never
    // held itself and the reverse, so holds form no cycles.
    struct byte_piece {
        uintptr_t start;
        size_t size;
    } bytes[max_byte_pieces];
    size_t byte_pieces;
    cio_storage* held[max_holds];
    size_t holds;
    size_t holders;
    bool released;           // its database is done with it
    cio_storage* next_live;  // every storage not yet destroyed
};

namespace {

constexpr int lock_attempts = 15;
constexpr size_t copy_buffer_size = 1 << 20;
constexpr size_t copy_chunk_size = 1 << 30;
constexpr size_t read_buffer_size = 1 << 20;

// The process-wide depth of the password-file lock taken for databases that
// ask for it.
int system_lock_depth;

// ---- names derived from the path -------------------------------------------

// A derived name that does not fit is refused: cut short it could name the
// database itself or another process's lock attempt.
bool derive_name(char (&out)[cio_path_size], const cio_database* db, const char* suffix) {
    int n = snprintf(out, sizeof out, "%s%s", db->path, suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The directory that holds path, for making a rename in it durable.
void directory_of(char (&out)[cio_path_size], const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(out, ".");
        return;
    }
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(out, path, length);
    out[length] = '\0';
}

// Keeps errno of the failure across the clean-up calls that follow it.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

// ---- small system-call helpers ---------------------------------------------

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

nlink_t link_count(const char* name) {
    struct stat st;
    return stat(name, &st) == 0 ? st.st_nlink : 0;
}

bool sync_directory(const char* path) {
    char dir[cio_path_size];
    directory_of(dir, path);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    errno_keeper keep;
    close(fd);
    return ok;
}

// ---- lines -------------------------------------------------------------------

cio_line* new_line(cio_storage* st) {
    auto* line = static_cast<cio_line*>(arena_alloc(&st->memory, sizeof(cio_line)));
    if (line) *line = cio_line{};
    return line;
}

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

// The table is a piece of the arena, so that a large one lies in huge pages
// like the lines it points at; a table outgrown keeps its room until the
// close, which at most doubles what the index holds.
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
// (the group file, during a conversion) never pays for one.  The slot of a
// line a few records ahead is fetched into the cache while the current one
// is added, since a large table is probed at random.
bool index_build(cio_database* db) {
    cio_storage* st = db->storage;
    size_t capacity = 64;
    while (capacity * 3 < st->record_lines * 4) capacity *= 2;
    if (!index_resize(st, capacity)) return false;
    st->index_built = true;

    constexpr size_t ahead = 8;
    struct pending {
        cio_line* line;
        const char* name;
        uint32_t hash;
    } queue[ahead];
    size_t queued = 0, next = 0;
    bool ok = true;
    for (cio_line* line = db->head; ok; line = line ? line->next : nullptr) {
        if (line && !line->record) continue;
        if (queued == ahead || (!line && queued > 0)) {
            pending& p = queue[next];
            ok = index_add_hashed(db, p.line, p.name, p.hash);
            next = (next + 1) % ahead;
            --queued;
        }
        if (!line) {
            if (queued == 0) break;
            continue;
        }
        const char* name = name_of_line(db, line);
        uint32_t hash = hash_name(name);
        __builtin_prefetch(&st->index[hash & (st->index_capacity - 1)]);
        queue[(next + queued) % ahead] = {line, name, hash};
        ++queued;
    }
    if (!ok) {
        st->index = nullptr;
        st->index_capacity = st->index_count = 0;
        st->index_built = false;
    }
    return ok;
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

// ---- memory shared between databases ------------------------------------------

cio_storage* live_storages;

cio_storage* storage_create() {
    auto* st = static_cast<cio_storage*>(calloc(1, sizeof(cio_storage)));
    if (!st) {
        errno = ENOMEM;
        return nullptr;
    }
    st->next_live = live_storages;
    live_storages = st;
    return st;
}

void storage_destroy(cio_storage* st);

void storage_drop(cio_storage* st) {
    if (--st->holders == 0 && st->released) storage_destroy(st);
}

void storage_destroy(cio_storage* st) {
    for (size_t i = 0; i < st->holds; ++i) storage_drop(st->held[i]);
    for (cio_storage** p = &live_storages; *p; p = &(*p)->next_live) {
        if (*p == st) {
            *p = st->next_live;
            break;
        }
    }
    arena_release(&st->memory);
    for (arena& helper : st->helper_memory) arena_release(&helper);
    free(st->window);
    free(st);
}

// The database is done with its storage; it goes now unless another
// database's records still point into it.
void storage_release(cio_storage* st) {
    st->released = true;
    free(st->window);
    st->window = nullptr;
    st->window_capacity = st->window_size = 0;
    if (st->holders == 0) storage_destroy(st);
}

void note_file_bytes(cio_storage* st, const char* piece, size_t size) {
    if (st->byte_pieces == max_byte_pieces) return;  // strings there are copied
    st->bytes[st->byte_pieces++] = {reinterpret_cast<uintptr_t>(piece), size};
}

bool in_file_bytes(const cio_storage* st, const char* text) {
    auto at = reinterpret_cast<uintptr_t>(text);
    for (size_t i = 0; i < st->byte_pieces; ++i)
        if (at - st->bytes[i].start < st->bytes[i].size) return true;
    return false;
}

// Makes holder hold st; false when that could make a chain of holds.
bool storage_hold(cio_storage* holder, cio_storage* st) {
    for (size_t i = 0; i < holder->holds; ++i)
        if (holder->held[i] == st) return true;
    if (holder->holds == max_holds || holder->holders > 0 || st->holds > 0) return false;
    holder->held[holder->holds++] = st;
    ++st->holders;
    return true;
}

// Keeps the strings that lie in the file bytes of an open database: of the
// database the copy is for, or of one it may then hold.
struct file_bytes_keeper {
    string_keeper base;
    cio_storage* target;
};

bool keep_file_bytes(const string_keeper* keeper, const char* text) {
    auto* self = reinterpret_cast<const file_bytes_keeper*>(keeper);
    for (cio_storage* st = live_storages; st; st = st->next_live) {
        if (st->released || !in_file_bytes(st, text)) continue;
        return st == self->target || storage_hold(self->target, st);
    }
    return false;
}

// ---- the list ----------------------------------------------------------------

bool begins_with_marker(std::string_view text) {
    return !text.empty() && (text[0] == '+' || text[0] == '-');
}

bool is_marker(const cio_database* db, const cio_line* line) {
    return line->record ? begins_with_marker(name_of_line(db, line)) : line->marker;
}

void cio_append(cio_database* db, cio_line* line) {
    line->next = nullptr;
    line->prev = db->tail;
    if (db->tail) db->tail->next = line;
    else db->head = line;
    db->tail = line;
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

// Every line, text and record goes at once with the arena.
void cio_free_lines(cio_database* db) {
    if (db->storage) {
        storage_release(db->storage);
        db->storage = nullptr;
    }
    db->head = db->tail = db->cursor = nullptr;
}

void close_file(cio_database* db) {
    if (db->fd >= 0) {
        errno_keeper keep;
        close(db->fd);
        db->fd = -1;
    }
}

// Where the lines cut from a piece of the file's bytes go: a list and an
// arena of their own, so that several threads can cut chunks of a large file
// at once.
struct line_sink {
    const cio_record_ops* ops;
    arena* memory;
    cio_line* head;
    cio_line* tail;
    size_t record_lines;
    cio_line* first_marker;  // the first line whose text begins with "+" or "-"
};

// Appends one logical line read at offset (or joined from several physical
// lines, when offset is null) to the sink's list.  The text lies in the
// database's copy of the file's bytes, writable up to one byte past its
// newline; a record is parsed from it in place and keeps its strings there.
// A failure leaves the line in the arena, which goes with the database.
bool add_read_line(line_sink* sink, char* bytes, size_t size, const uint64_t* offset) {
    if (size > 0 && bytes[size - 1] == '\n') --size;
    if (size > UINT32_MAX) {
        errno = EFBIG;
        return false;
    }
    std::string_view text(bytes, size);
    auto* line = static_cast<cio_line*>(arena_alloc(sink->memory, sizeof(cio_line)));
    if (!line) return false;
    *line = cio_line{};
    line->has_text = true;
    line->text_size = static_cast<uint32_t>(size);
    if (offset) {
        line->text.offset = *offset;
    } else {
        // The parse below cuts the bytes; the text is kept apart.
        line->text.copy = static_cast<char*>(arena_alloc(sink->memory, size));
        if (!line->text.copy) return false;
        memcpy(line->text.copy, bytes, size);
        line->text_copied = true;
    }
    line->marker = begins_with_marker(text);
    if (!line->marker) {
        // A record that cannot be parsed for lack of memory is no text to
        // keep: it would lose its place among the records.
        errno = 0;
        line->record = sink->ops->parse_in_place(bytes, size, sink->memory);
        if (!line->record && errno == ENOMEM) return false;
        if (line->record) ++sink->record_lines;
    }
    if (!sink->first_marker && line->marker) sink->first_marker = line;
    line->prev = sink->tail;
    if (sink->tail) sink->tail->next = line;
    else sink->head = line;
    sink->tail = line;
    return true;
}

// Cuts the bytes [from, to) of a piece (to ends a logical line) into lines.
bool cut_lines(line_sink* sink, char* piece, size_t from, size_t to, uint64_t piece_offset) {
    fx_input input{piece, to, from};
    std::string_view text;
    for (size_t at = from; sink->ops->read_line(&input, &text); at = input.pos) {
        uint64_t offset = piece_offset + at;
        bool joined = text.size() != input.pos - at;
        if (!add_read_line(sink, const_cast<char*>(text.data()), text.size(), joined ? nullptr : &offset)) return false;
    }
    return true;
}

// The length of the longest prefix of the bytes that ends a logical line:
// up to a newline that no backslash continues; 0 when there is none.
size_t complete_lines(const char* bytes, size_t size) {
    for (size_t i = size; i-- > 0;) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\\')) return i + 1;
    }
    return 0;
}

// A large piece of the file is read and cut in chunks of about this size,
// at most max_chunks of them, by as many threads as there are processors,
// at most max_cut_threads.  A thread takes the next chunk left whenever it
// is done with one, so a thread that runs slower (on a busy processor) does
// fewer.
constexpr size_t chunk_size = 1 << 20;
constexpr size_t max_chunks = 64;

size_t chunks_for(size_t size) { return std::clamp<size_t>(size / chunk_size, 1, max_chunks); }

size_t threads_for(size_t chunks) {
    return std::max<size_t>(1, std::min({max_cut_threads, usable_processors(), chunks / 2}));
}

// Runs work(k) for every k < threads: 0 on the caller's thread, and every
// other one on a thread of its own, or on the caller's too when its thread
// cannot start.  Returns when all are done.
template <typename Work>
void run_on_threads(size_t threads, const Work& work) {
    struct thread_call {
        const Work* work;
        size_t k;
    };
    std::array<thread_call, max_cut_threads> calls{};
    std::array<pthread_t, max_cut_threads> started_threads{};
    std::array<bool, max_cut_threads> started{};
    auto call = [](void* argument) -> void* {
        auto* c = static_cast<thread_call*>(argument);
        (*c->work)(c->k);
        return nullptr;
    };
    for (size_t k = 1; k < threads; ++k) {
        calls[k] = {&work, k};
        started[k] = pthread_create(&started_threads[k], nullptr, call, &calls[k]) == 0;
    }
    work(0);
    for (size_t k = 1; k < threads; ++k) {
        if (started[k]) pthread_join(started_threads[k], nullptr);
        else work(k);
    }
}

// Runs do_chunk(c, k) for every chunk c < chunks, k being the thread it runs
// on, the chunks shared out as they are taken.
template <typename Chunk_work>
void share_chunks(size_t chunks, const Chunk_work& do_chunk) {
    std::atomic<size_t> next{0};
    run_on_threads(threads_for(chunks), [&](size_t k) {
        for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) do_chunk(c, k);
    });
}

// Reads the file's first size bytes into buffer, several chunks at once;
// the length of the prefix that was read whole, which is shorter when the
// file shrank meanwhile, or -1 when a read fails.
ssize_t read_in_chunks(int fd, char* buffer, size_t size) {
    size_t chunks = chunks_for(size);
    auto chunk_start = [&](size_t c) { return c == chunks ? size : size / chunks * c; };
    std::array<size_t, max_chunks> got{};
    std::array<int, max_chunks> failure{};
    share_chunks(chunks, [&](size_t c, size_t) {
        size_t from = chunk_start(c), to = chunk_start(c + 1);
        while (from + got[c] < to) {
            ssize_t n = pread(fd, buffer + from + got[c], to - from - got[c], static_cast<off_t>(from + got[c]));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure[c] = n < 0 ? errno : 0;
                break;
            }
            got[c] += static_cast<size_t>(n);
        }
    });
    for (size_t c = 0; c < chunks; ++c) {
        if (failure[c]) {
            errno = failure[c];
            return -1;
        }
    }
    size_t whole = 0;
    for (size_t c = 0; c < chunks && whole == chunk_start(c); ++c) whole += got[c];
    return static_cast<ssize_t>(whole);
}

// Puts the lines of from behind those of to.
void join_sinks(line_sink* to, const line_sink& from) {
    if (from.head) {
        from.head->prev = to->tail;
        if (to->tail) to->tail->next = from.head;
        else to->head = from.head;
        to->tail = from.tail;
    }
    to->record_lines += from.record_lines;
    if (!to->first_marker) to->first_marker = from.first_marker;
}

// Cuts the bytes [0, to) of a piece into lines, behind those of the sink.
// A large piece is cut in chunks, each from the logical line end nearest
// before its share of the piece to the next.  The lines that each further
// thread cuts go to an arena of its own, and the lists of the chunks are
// joined in file order once all are cut.
bool cut_piece(cio_storage* st, line_sink* sink, char* piece, size_t to, uint64_t piece_offset) {
    size_t wanted = chunks_for(to);
    std::array<size_t, max_chunks + 1> bounds{};
    size_t chunks = 1;
    for (size_t c = 1; c < wanted; ++c) {
        size_t bound = complete_lines(piece, to / wanted * c);
        if (bound > bounds[chunks - 1]) bounds[chunks++] = bound;
    }
    bounds[chunks] = to;
    if (chunks == 1) return cut_lines(sink, piece, 0, to, piece_offset);

    for (arena& memory : st->helper_memory) arena_expect_large(&memory);
    std::array<line_sink, max_chunks> chunk_sinks{};
    std::array<bool, max_chunks> ok{};
    std::array<int, max_chunks> error{};
    share_chunks(chunks, [&](size_t c, size_t k) {
        chunk_sinks[c] = {sink->ops, k == 0 ? sink->memory : &st->helper_memory[k - 1], nullptr, nullptr, 0, nullptr};
        ok[c] = cut_lines(&chunk_sinks[c], piece, bounds[c], bounds[c + 1], piece_offset);
        error[c] = errno;
    });
    for (size_t c = 0; c < chunks; ++c) join_sinks(sink, chunk_sinks[c]);
    for (size_t c = 0; c < chunks; ++c) {
        if (!ok[c]) {
            errno = error[c];
            return false;
        }
    }
    return true;
}

// Reads the file from its start into the arena and fills the list; the
// bytes stay, since the records point into them.  The file is normally read
// into one piece of its size (a large one by several threads at once); a
// file that grows meanwhile, or a logical line longer than a piece, goes on
// in a larger one.  A read error fails the open, because a database cut
// short at the error would lose its remaining lines when written back.
bool load_lines(cio_database* db) {
    cio_storage* st = db->storage;
    struct stat before;
    if (fstat(db->fd, &before) != 0) return false;
    // Two bytes beyond the file: one behind its last line for the parser,
    // and room for the read that finds the end of the file.
    size_t capacity = before.st_size > 0 ? static_cast<size_t>(before.st_size) + 2 : 2;
    if (capacity < read_buffer_size / 16) capacity = read_buffer_size / 16;
    char* buffer = static_cast<char*>(arena_alloc(&st->memory, capacity));
    if (!buffer) return false;
    note_file_bytes(st, buffer, capacity);
    line_sink sink{db->ops, &st->memory, nullptr, nullptr, 0, nullptr};
    size_t have = 0;
    if (before.st_size > 0 && chunks_for(capacity) > 1) {
        // What was left unread (the file shrank meanwhile) is read on below,
        // from the first byte missing.
        ssize_t got = read_in_chunks(db->fd, buffer, capacity - 2);
        if (got < 0 || lseek(db->fd, got, SEEK_SET) < 0) return false;
        have = static_cast<size_t>(got);
    }
    uint64_t base = 0;  // file offset of buffer[0]
    bool end = false;
    for (;;) {
        // One byte of the piece is always left behind the bytes read.
        while (!end && have + 1 < capacity) {
            ssize_t n = read(db->fd, buffer + have, capacity - 1 - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) end = true;
            have += static_cast<size_t>(n > 0 ? n : 0);
        }
        size_t complete = end ? have : complete_lines(buffer, have);
        if (!cut_piece(st, &sink, buffer, complete, base)) return false;
        if (end) break;
        // The rest goes on in a new piece; one that held no whole line
        // gives way to one twice its size.
        size_t rest = have - complete;
        size_t next_capacity = complete == 0 ? capacity * 2 : capacity;
        char* next = static_cast<char*>(arena_alloc(&st->memory, next_capacity));
        if (!next) return false;
        note_file_bytes(st, next, next_capacity);
        memcpy(next, buffer + complete, rest);
        buffer = next;
        capacity = next_capacity;
        have = rest;
        base += complete;
    }
    db->head = sink.head;
    db->tail = sink.tail;
    st->record_lines = sink.record_lines;
    st->first_marker = sink.first_marker;
    st->marker_known = true;
    return fstat(db->fd, &st->loaded) == 0;
}

// The text of a line that has one.  The texts of lines read in one piece
// are read again from the file, through a window that moves forward with a
// write-back in file order.
bool line_text(cio_database* db, const cio_line* line, std::string_view* text) {
    if (line->text_copied) {
        *text = std::string_view(line->text.copy, line->text_size);
        return true;
    }
    cio_storage* st = db->storage;
    uint64_t offset = line->text.offset;
    if (offset < st->window_start || offset + line->text_size > st->window_start + st->window_size) {
        size_t want = line->text_size > read_buffer_size ? line->text_size : read_buffer_size;
        if (want > st->window_capacity) {
            char* grown = static_cast<char*>(realloc(st->window, want));
            if (!grown) {
                errno = ENOMEM;
                return false;
            }
            st->window = grown;
            st->window_capacity = want;
        }
        size_t got = 0;
        while (got < want) {
            ssize_t n = pread(db->fd, st->window + got, want - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        st->window_start = offset;
        st->window_size = got;
        if (got < line->text_size) {
            errno = EIO;
            return false;
        }
    }
    *text = std::string_view(st->window + (offset - st->window_start), line->text_size);
    return true;
}

// ---- the lock-file protocol --------------------------------------------------

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// After linking the lock to temp, only a link count of two proves that the
// lock is this process's: on some network file systems link reports
// failure after succeeding, or the reverse.
bool counts_two_links(const char* temp) {
    if (link_count(temp) == 2) return true;
    errno = EEXIST;
    return false;
}

bool cio_take_lock_file(const char* temp, const char* lock) {
    int fd = open(temp, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char pid_text[32];
    int length = snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(getpid()));
    // The zero byte is part of the contents.
    bool written = write_all(fd, pid_text, static_cast<size_t>(length) + 1);
    if (close(fd) != 0) written = false;
    if (!written) {
        errno_keeper keep;
        unlink(temp);
        return false;
    }

    auto finish = [temp](bool ok) {
        errno_keeper keep;
        unlink(temp);
        return ok;
    };
    if (link(temp, lock) == 0) return finish(counts_two_links(temp));
    if (errno != EEXIST) return finish(false);

    // A lock file exists: find out whether its owner is still alive.
    int lock_fd = open(lock, O_RDWR | O_CLOEXEC);
    if (lock_fd < 0) {
        errno = EINVAL;
        return finish(false);
    }
    struct stat held;
    char owner_text[32];
    bool stat_ok = fstat(lock_fd, &held) == 0;
    ssize_t got = read(lock_fd, owner_text, sizeof owner_text - 1);
    close(lock_fd);
    if (!stat_ok || got <= 0) {
        errno = EINVAL;
        return finish(false);
    }
    owner_text[got] = '\0';
    // Read as 64 bits: a 32-bit long would saturate a number beyond any
    // process id at INT_MAX, which then looks like a dead owner.
    long long owner = strtoll(owner_text, nullptr, 10);
    // 0, a negative number (a process group for kill) or one beyond any
    // process id names no process: such a lock is never removed.
    if (owner <= 0 || owner > INT_MAX) {
        errno = EINVAL;
        return finish(false);
    }
    // EPERM means the process exists and belongs to someone else.
    if (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) {
        errno = EEXIST;
        return finish(false);
    }

    // The owner is gone.  Remove the lock only if it is still the file that
    // was read: another process may have broken it and taken it meanwhile.
    struct stat now;
    if (lstat(lock, &now) == 0 && !same_file(now, held)) {
        errno = EEXIST;
        return finish(false);
    }
    if (unlink(lock) != 0) return finish(false);
    return finish(link(temp, lock) == 0 && counts_two_links(temp));
}

}  // namespace

// ---- operations ----------------------------------------------------------------

int cio_exists(const char* name) { return access(name, F_OK) == 0; }

int cio_set_path(cio_database* db, const char* name) {
    size_t length = strlen(name);
    if (length >= sizeof db->path) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(db->path, name, length + 1);
    return 1;
}

int cio_lock_once(cio_database* db) {
    if (db->locked) return 1;
    char temp[cio_path_size], lock[cio_path_size];
    char pid_suffix[32];
    snprintf(pid_suffix, sizeof pid_suffix, ".%ld", static_cast<long>(getpid()));
    if (!derive_name(temp, db, pid_suffix) || !derive_name(lock, db, ".lock")) return 0;
    if (!cio_take_lock_file(temp, lock)) return 0;
    db->locked = true;
    return 1;
}

int cio_lock(cio_database* db) {
    if (db->use_system_lock) {
        bool took = false;
        if (system_lock_depth == 0) {
            if (lckpwdf() == -1) return 0;
            took = true;
        }
        if (cio_lock_once(db)) {
            ++system_lock_depth;
            return 1;
        }
        if (took) {
            errno_keeper keep;
            ulckpwdf();
        }
        return 0;
    }
    int error = 0;
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        if (attempt > 0) sleep(1);
        if (cio_lock_once(db)) return 1;
        error = errno;
        // Only the superuser waits for a lock to be given up.
        if (geteuid() != 0) break;
    }
    errno = error;
    return 0;
}

int cio_unlock(cio_database* db) {
    if (db->is_open) {
        db->read_only = true;
        if (!cio_close(db)) return 0;
    }
    if (!db->locked) {
        errno = EINVAL;
        return 0;
    }
    db->locked = false;
    char lock[cio_path_size];
    if (derive_name(lock, db, ".lock")) unlink(lock);
    if (db->use_system_lock && system_lock_depth > 0 && --system_lock_depth == 0) ulckpwdf();
    return 1;
}

int cio_open(cio_database* db, int mode) {
    int access_mode = mode & ~O_CREAT;
    if (db->is_open || (access_mode != O_RDONLY && access_mode != O_RDWR)) {
        errno = EINVAL;
        return 0;
    }
    db->read_only = access_mode == O_RDONLY;
    if (!db->read_only && !db->locked) {
        errno = EACCES;
        return 0;
    }
    db->head = db->tail = db->cursor = nullptr;
    db->changed = false;

    db->storage = storage_create();
    if (!db->storage) return 0;
    db->fd = open(db->path, access_mode | O_CLOEXEC);
    if (db->fd < 0) {
        if ((mode & O_CREAT) && errno == ENOENT) {
            db->is_open = true;
            return 1;
        }
        errno_keeper keep;
        cio_free_lines(db);
        return 0;
    }
    if (!load_lines(db)) {
        errno_keeper keep;
        cio_free_lines(db);
        close_file(db);
        return 0;
    }
    db->is_open = true;
    return 1;
}

namespace {

enum class copy_outcome { done, failed, unsupported };

// Copies the whole source to out inside the kernel, which spares moving
// every byte through this process.  A file system or kernel that cannot do
// that for these two files says so before anything is copied.
copy_outcome copy_in_kernel(int source, int out) {
    loff_t offset = 0;
    for (;;) {
        ssize_t n = copy_file_range(source, &offset, out, nullptr, copy_chunk_size, 0);
        if (n > 0) continue;
        if (n == 0) return copy_outcome::done;
        if (errno == EINTR) continue;
        bool refused = errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP;
        return offset == 0 && refused ? copy_outcome::unsupported : copy_outcome::failed;
    }
}

bool copy_through_buffer(int source, int out) {
    char* buffer = static_cast<char*>(malloc(copy_buffer_size));
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    bool ok = true;
    for (off_t offset = 0; ok;) {
        ssize_t n = pread(source, buffer, copy_buffer_size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_all(out, buffer, static_cast<size_t>(n));
        offset += n;
    }
    errno_keeper keep;
    free(buffer);
    return ok;
}

// Opens the backup for a byte copy of the file st describes, empty; a new
// backup is readable by its owner alone.  -1 on failure.
int open_backup(const char* backup, const struct stat& st) {
    mode_t old_mask = umask(077);
    int out = open(backup, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // A backup name that leads to the database itself (a hard or symbolic
    // link) is no backup: truncating it would empty the database.
    struct stat existing;
    if (out >= 0 && fstat(out, &existing) == 0 && same_file(existing, st)) {
        close(out);
        unlink(backup);
        out = open(backup, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    umask(old_mask);
    if (out < 0) return -1;
    if (ftruncate(out, 0) != 0) {
        errno_keeper keep;
        close(out);
        return -1;
    }
    return out;
}

// Copies the source into the opened backup, gives it the source's access
// and modification times, and closes it.
bool fill_backup(int out, int source, const struct stat& st) {
    bool ok = true;
    switch (copy_in_kernel(source, out)) {
        case copy_outcome::done: break;
        case copy_outcome::failed: ok = false; break;
        case copy_outcome::unsupported: ok = copy_through_buffer(source, out); break;
    }
    if (ok) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
    }
    if (close(out) != 0) ok = false;
    return ok;
}

// The backup of a file this large is filled by a thread of its own while
// the new file is written.
constexpr off_t backup_thread_size = 8 << 20;

// A backup being filled, perhaps by a thread of its own.
struct backup_fill {
    int out;
    int source;
    struct stat st;
    bool ok;
    int error;
    pthread_t thread;
    bool running;
};

void* fill_backup_apart(void* argument) {
    auto* fill = static_cast<backup_fill*>(argument);
    fill->ok = fill_backup(fill->out, fill->source, fill->st);
    fill->error = errno;
    return nullptr;
}

// Starts the byte copy of the file that was opened, which st describes:
// false when its backup cannot be opened, or when a copy made at once fails.
bool start_backup(backup_fill* fill, const char* backup, int source, const struct stat& st) {
    *fill = backup_fill{open_backup(backup, st), source, st, true, 0, {}, false};
    if (fill->out < 0) return false;
    if (st.st_size >= backup_thread_size)
        fill->running = pthread_create(&fill->thread, nullptr, fill_backup_apart, fill) == 0;
    // The outcome of a copy made apart is the thread's until it is joined.
    if (fill->running) return true;
    fill_backup_apart(fill);
    errno = fill->error;
    return fill->ok;
}

// Waits for a backup started; false, with the errno of the failure, when
// the copy failed.
bool finish_backup(backup_fill* fill) {
    if (fill->running) {
        pthread_join(fill->thread, nullptr);
        fill->running = false;
    }
    errno = fill->error;
    return fill->ok;
}

// Creates name with no permissions at all, then gives it the owner, group
// and mode (without execute, set-id, sticky and world-write bits) of the
// file it will replace, before anything is written to it.
FILE* cio_create_like(const char* name, const struct stat& st) {
    // Always a new file: a temporary file left behind, or a link planted
    // under its name, is replaced and never written through.
    if (unlink(name) != 0 && errno != ENOENT) return nullptr;
    mode_t old_mask = umask(0777);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    umask(old_mask);
    if (fd < 0) return nullptr;
    FILE* stream = nullptr;
    if (fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, st.st_mode & 0664) == 0)
        stream = write_behind_open(fd);
    if (!stream) {
        errno_keeper keep;
        close(fd);
        unlink(name);
    }
    return stream;
}

int cio_write_lines(cio_database* db, FILE* stream) {
    for (const cio_line* line = db->head; line; line = line->next) {
        if (line->changed) {
            if (db->ops->write_record(line->record, stream) != 0) return -1;
        } else if (line->has_text) {
            std::string_view text;
            if (!line_text(db, line, &text)) return -1;
            if (db->ops->write_text(text, stream) == EOF) return -1;
            if (putc('\n', stream) == EOF) return -1;
        }
    }
    return 0;
}

// Writes the list to temp; every step runs, and any failure fails the whole.
bool write_temporary(cio_database* db, FILE* stream) {
    bool ok = cio_write_lines(db, stream) == 0;
    int error = ok ? 0 : (errno ? errno : EIO);
    // Flushes the stream and waits for its helper before the fsync.
    if (write_behind_sync(stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (fclose(stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) errno = error;
    return ok;
}

}  // namespace

int cio_close(cio_database* db) {
    if (!db->is_open) {
        errno = EINVAL;
        return 0;
    }
    db->is_open = false;
    backup_fill backup_copy{-1, -1, {}, true, 0, {}, false};
    auto fail = [db, &backup_copy] {
        errno_keeper keep;
        finish_backup(&backup_copy);  // it reads from the file about to be closed
        close_file(db);
        cio_free_lines(db);
        return 0;
    };
    if (!db->changed || db->read_only) {
        close_file(db);
        cio_free_lines(db);
        return 1;
    }

    struct stat st {};
    st.st_mode = 0400;
    if (db->fd >= 0) {
        if (fstat(db->fd, &st) != 0) return fail();
        // The unchanged lines are read again from the file: if something
        // changed it in place since it was read, writing it back would mix
        // two versions.
        const struct stat& loaded = db->storage->loaded;
        if (st.st_size != loaded.st_size || st.st_mtim.tv_sec != loaded.st_mtim.tv_sec ||
            st.st_mtim.tv_nsec != loaded.st_mtim.tv_nsec) {
            errno = ESTALE;
            return fail();
        }
        char backup[cio_path_size];
        if (!derive_name(backup, db, "-") || !start_backup(&backup_copy, backup, db->fd, st)) return fail();
    }

    char temp[cio_path_size];
    if (!derive_name(temp, db, "+")) return fail();
    FILE* stream = cio_create_like(temp, st);
    if (!stream) return fail();
    bool written = write_temporary(db, stream);
    int error = errno;
    // A failed backup is reported first, as when it is made before the
    // new file is written.
    if (!finish_backup(&backup_copy)) {
        written = false;
        error = errno;
    }
    close_file(db);
    if (!written) {
        unlink(temp);
        errno = error;
        return fail();
    }
    if (rename(temp, db->path) != 0) return fail();
    // Only once the new name is on disk may a caller drop what the old file
    // made redundant (the command deletes the shadow file next).
    if (!sync_directory(db->path)) return fail();
    cio_free_lines(db);
    return 1;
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
    // A caller that changes one field of a record it was given passes the
    // others back as they are; the copy shares them with the record it
    // replaces, which keeps its room in the arena until the close.  A
    // string that lies in the file bytes of an open database (this one's, or
    // the shadow file's password that the conversion moves) is pointed at
    // rather than copied; see cio_storage.
    file_bytes_keeper keeper{{keep_file_bytes}, db->storage};
    void* copy = db->ops->clone(record, &db->storage->memory, line ? line->record : nullptr, &keeper.base);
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
