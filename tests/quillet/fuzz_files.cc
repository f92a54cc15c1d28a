// libFuzzer target: a group file and a shadow group file made from one
// input, loaded through the engine and both databases, then checked for what
// must hold of any such files, not only for crashes:
//   - the databases hand out exactly the records of the lines a plain reading
//     of the bytes finds (logical lines joined at backslash-newline, lines
//     beginning with "+" or "-" left out), in file order;
//   - closing both unchanged writes nothing: same bytes, no backup, no
//     temporary file;
//   - after the conversion's updates every line not converted comes back as
//     it was read (a line ending in a backslash with the guard that keeps the
//     next line from joining it) and every converted one is the group
//     writer's line for its record; with nothing converted the file is not rewritten; reading the
//     written file gives back the records the database held;
//   - a record with a colon or a newline in a field is refused by its writer
//     with EINVAL, nothing written, and an update to such a record fails the
//     close and leaves the file as it was.
// Input: two bytes (little-endian) that place the split between the group
// file's bytes and the shadow file's, one byte that picks the refused
// record's faulty field, then the bytes of both files.
//
// It runs in a private mount namespace whose /run is a tmpfs of its own,
// where both files and their lock, backup and temporary files live.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/groupio.h"
#include "quillet/gshadow.h"
#include "quillet/sgetgrent.h"
#include "quillet/sgroupio.h"
#include "support/files.h"
#include "support/mount_sandbox.h"

namespace {

const std::string group_path = "/run/group";
const std::string gshadow_path = "/run/gshadow";

// A failed property: what went wrong, then a crash that libFuzzer keeps.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "quillet_fuzz_files: %s\n", what);
    std::abort();
}

void check(bool holds, const char* what) {
    if (!holds) broken(what);
}

struct group_record {
    std::string name, passwd;
    gid_t gid;
    std::vector<std::string> members;
    bool operator==(const group_record&) const = default;
};

struct shadow_record {
    std::string name, passwd;
    std::vector<std::string> admins, members;
    bool operator==(const shadow_record&) const = default;
};

std::vector<std::string> names(char* const* list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; list && list[i]; ++i) out.emplace_back(list[i]);
    return out;
}

group_record copy_of(const struct group* g) {
    return {g->gr_name ? g->gr_name : "", g->gr_passwd ? g->gr_passwd : "", g->gr_gid, names(g->gr_mem)};
}

shadow_record copy_of(const gshadow_entry* s) {
    return {s->name ? s->name : "", s->passwd ? s->passwd : "", names(s->admins), names(s->members)};
}

// The logical lines of a file, without their newlines, read plainly: a
// backslash right before a newline joins the next physical line to this
// one, both gone; a last line without a newline is a line; what ends the
// input as nothing but joins adds nothing.
std::vector<std::string> logical_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::string current;
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            current += bytes;
            break;
        }
        std::string_view piece = bytes.substr(0, end);
        bytes.remove_prefix(end + 1);
        if (!piece.empty() && piece.back() == '\\') {
            current += piece.substr(0, piece.size() - 1);
            continue;
        }
        current += piece;
        lines.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

bool is_marker(const std::string& line) { return !line.empty() && (line[0] == '+' || line[0] == '-'); }

// A group line as the database holds it: its record, if it has one.
struct group_line {
    std::string text;
    std::optional<group_record> record;
};

std::vector<group_line> read_group_lines(std::string_view bytes) {
    std::vector<group_line> out;
    for (std::string& text : logical_lines(bytes)) {
        group_line line{std::move(text), std::nullopt};
        if (!is_marker(line.text))
            if (const struct group* g = grp_parse_line(line.text)) line.record = copy_of(g);
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<shadow_record> read_shadow_records(std::string_view bytes) {
    std::vector<shadow_record> out;
    for (const std::string& text : logical_lines(bytes))
        if (!is_marker(text))
            if (const gshadow_entry* s = gs_parse_line(text)) out.push_back(copy_of(s));
    return out;
}

std::vector<group_record> records_of(const std::vector<group_line>& lines) {
    std::vector<group_record> out;
    for (const group_line& line : lines)
        if (line.record) out.push_back(*line.record);
    return out;
}

// A member list that ends with an empty name is written with a comma or
// nothing at its end, which the parser reads as the list without that name
// (",": one empty name; "alice,": alice alone).  Such a record reads back
// with the empty names at its end left out, and no name is lost.
std::vector<group_record> without_trailing_empty_members(std::vector<group_record> records) {
    for (group_record& r : records)
        while (!r.members.empty() && r.members.back().empty()) r.members.pop_back();
    return records;
}

std::vector<group_record> walk_groups() {
    std::vector<group_record> out;
    check(grdb_rewind() == 1, "grdb_rewind failed");
    while (const struct group* g = grdb_next()) out.push_back(copy_of(g));
    return out;
}

std::vector<shadow_record> walk_shadows() {
    std::vector<shadow_record> out;
    check(sgdb_rewind() == 1, "sgdb_rewind failed");
    while (const gshadow_entry* s = sgdb_next()) out.push_back(copy_of(s));
    return out;
}

// What a writer puts on a stream: its result, errno after it, and the bytes.
struct written {
    int result;
    int error;
    std::string bytes;
};

template <typename Write>
written write_to_memory(Write write) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    if (!stream) broken("open_memstream failed");
    errno = 0;
    int result = write(stream);
    int error = errno;
    std::fclose(stream);
    written out{result, error, std::string(buffer, size)};
    std::free(buffer);
    return out;
}

// The record as the group writer writes it, a view of its strings.
struct group_view {
    struct group g{};
    std::vector<char*> members;
    explicit group_view(group_record& r) {
        for (std::string& m : r.members) members.push_back(m.data());
        members.push_back(nullptr);
        g.gr_name = r.name.data();
        g.gr_passwd = r.passwd.data();
        g.gr_gid = r.gid;
        g.gr_mem = members.data();
    }
};

std::string group_writer_line(group_record record) {
    group_view view(record);
    written w = write_to_memory([&](std::FILE* f) { return grp_write_record(&view.g, f); });
    check(w.result == 0, "the group writer refused a record read from a file");
    return w.bytes;
}

bool leftovers_absent() {
    for (const std::string& p : {group_path, gshadow_path})
        for (const char* suffix : {"-", "+"})
            if (support::exists(p + suffix)) return false;
    return true;
}

void remove_leftovers() {
    for (const std::string& p : {group_path, gshadow_path})
        for (const char* suffix : {"-", "+"}) unlink((p + suffix).c_str());
}

void open_both() {
    check(grdb_open(O_RDWR) == 1, "grdb_open failed");
    check(sgdb_open(O_RDWR) == 1, "sgdb_open failed");
}

// The conversion's walk: every group whose password is exactly "x" and that
// has a shadow record gets that record's password.
int convert() {
    int updates = 0;
    grdb_rewind();
    while (const struct group* group = grdb_next()) {
        const gshadow_entry* shadow = sgdb_locate(group->gr_name);
        if (!shadow || std::strcmp(group->gr_passwd, "x") != 0) continue;
        struct group update = *group;
        update.gr_passwd = shadow->passwd;
        check(grdb_update(&update) == 1, "grdb_update failed");
        ++updates;
    }
    return updates;
}

// Records with a colon or newline put into the field the selector picks.
void check_refusals(std::uint8_t selector, const std::vector<group_line>& lines, const std::string& group_bytes) {
    const char bad = selector & 1 ? '\n' : ':';
    group_record g{"staff", "x", 50, {"alice", "bob"}};
    for (const group_line& line : lines)
        if (line.record) {
            g = *line.record;
            break;
        }
    switch ((selector >> 1) % 3) {
    case 0: g.name.insert(g.name.size() / 2, 1, bad); break;
    case 1: g.passwd.insert(g.passwd.size() / 2, 1, bad); break;
    default:
        if (g.members.empty()) g.members.emplace_back();
        g.members.back().push_back(bad);
        break;
    }
    group_view view(g);
    written w = write_to_memory([&](std::FILE* f) { return grp_write_record(&view.g, f); });
    check(w.result == -1 && w.error == EINVAL && w.bytes.empty(), "the group writer wrote a record it must refuse");

    std::string name = g.name, passwd = g.passwd;
    std::vector<std::string> admins = g.members;
    std::vector<char*> list;
    for (std::string& a : admins) list.push_back(a.data());
    list.push_back(nullptr);
    char* none[] = {nullptr};
    // The faulty names are the administrators or the members.
    bool as_members = selector & 8;
    gshadow_entry s{name.data(), passwd.data(), as_members ? none : list.data(), as_members ? list.data() : none};
    written ws = write_to_memory([&](std::FILE* f) { return gs_write_record(&s, f); });
    check(ws.result == -1 && ws.error == EINVAL && ws.bytes.empty(),
          "the shadow group writer wrote a record it must refuse");

    // Through the database: the update is taken, the close fails, and the
    // file stays as it was.
    check(grdb_open(O_RDWR) == 1, "grdb_open failed");
    check(grdb_update(&view.g) == 1, "grdb_update failed");
    check(grdb_close() == 0, "a group file was written with a record its writer refuses");
    check(support::read_file(group_path) == group_bytes, "a failed close changed the group file");
    check(!support::exists(group_path + "+"), "a failed close left its temporary file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "quillet_fuzz_files: needs root for its mount namespace; skipped\n");
        std::_Exit(77);
    }
    // Lives as long as the process; the namespace goes with it.
    static support::mount_sandbox* sandbox = new support::mount_sandbox;
    sandbox->tmpfs("/run", "mode=0755,size=64m");
    if (grdb_set_path(group_path.c_str()) != 1 || sgdb_set_path(gshadow_path.c_str()) != 1) broken("set_path failed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::size_t split = (data[0] | std::size_t{data[1]} << 8) % (rest.size() + 1);
    const std::string group_bytes(rest.substr(0, split));
    const std::string gshadow_bytes(rest.substr(split));
    const std::uint8_t selector = data[2];

    remove_leftovers();
    support::write_file(group_path, group_bytes, 0644);
    support::write_file(gshadow_path, gshadow_bytes, 0600);

    const std::vector<group_line> lines = read_group_lines(group_bytes);
    const std::vector<shadow_record> shadows = read_shadow_records(gshadow_bytes);

    check(grdb_lock() == 1, "grdb_lock failed");
    check(sgdb_lock() == 1, "sgdb_lock failed");

    // Loaded and closed unchanged.
    open_both();
    check(walk_groups() == records_of(lines), "the group database's records differ from the file's lines");
    check(walk_shadows() == shadows, "the shadow database's records differ from the file's lines");
    check(sgdb_close() == 1 && grdb_close() == 1, "closing unchanged databases failed");
    check(support::read_file(group_path) == group_bytes && support::read_file(gshadow_path) == gshadow_bytes,
          "closing unchanged databases changed a file");
    check(leftovers_absent(), "closing unchanged databases left a backup or temporary file");

    // The conversion, and what the written file must hold.
    std::vector<group_line> expected = lines;
    std::string expected_bytes;
    int conversions = 0;
    for (group_line& line : expected) {
        const shadow_record* shadow = nullptr;
        if (line.record && line.record->passwd == "x")
            for (const shadow_record& s : shadows)
                if (s.name == line.record->name) {
                    shadow = &s;
                    break;
                }
        if (shadow) {
            line.record->passwd = shadow->passwd;
            expected_bytes += group_writer_line(*line.record);
            ++conversions;
        } else {
            expected_bytes += line.text;
            if (fx_needs_line_guard(line.text)) expected_bytes += fx_line_guard;
            expected_bytes += "\n";
        }
    }
    open_both();
    check(convert() == conversions, "the conversion updated another number of groups");
    check(sgdb_close() == 1, "closing the unchanged shadow database failed");
    check(grdb_close() == 1, "writing the group file back failed");
    check(support::read_file(gshadow_path) == gshadow_bytes, "the shadow group file changed");
    if (conversions == 0) {
        check(support::read_file(group_path) == group_bytes, "a group file without conversions was rewritten");
        check(leftovers_absent(), "a group file without conversions got a backup");
    } else {
        std::optional<std::string> now = support::read_file(group_path);
        check(now == expected_bytes, "the written group file is not its lines and the converted records");
        check(support::read_file(group_path + "-") == group_bytes, "the backup is not the old group file");
        check(!support::exists(group_path + "+"), "the temporary file stayed");
        check(grdb_open(O_RDONLY) == 1, "grdb_open of the written file failed");
        check(without_trailing_empty_members(walk_groups()) == without_trailing_empty_members(records_of(expected)),
              "reading the written group file gives other records");
        check(grdb_close() == 1, "closing the written file failed");
    }

    // Refusals, on the file as it is now.
    check_refusals(selector, lines, *support::read_file(group_path));

    check(sgdb_unlock() == 1 && grdb_unlock() == 1, "unlocking failed");
    check(!support::exists(group_path + ".lock") && !support::exists(gshadow_path + ".lock"),
          "a lock file stayed");
    return 0;
}
