/*
 * Prepares /etc for a conversion test, runs the program on it, and judges the files it leaves. A
 * test installs databases, runs the program plain or under strace, lets expect_safe classify what
 * is on disk, and lets expect_completes run the program once more to finish the job. The ids and
 * program path of the chosen user are state shared by the whole file: installing, running,
 * checking and building expected messages all read them. A running_as object must therefore exist
 * before install and outlive the last check. Since install empties /etc, a caller mounts a sandbox
 * over it first.
 */
#include "quillet/fault_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/files.h"

namespace quillet_faults {

namespace {

constexpr const char* strace_path = "/usr/bin/strace";

// Uid 0 stands for the superuser, in which case runner_gid is not used for the owner of the
// databases or the ids of a run.
uid_t runner_uid = 0;
gid_t runner_gid = 0;
// The program the chosen user runs: a copy that user can reach.
std::optional<support::program_copy> runner_program;
uid_t owner_uid() { return runner_uid; }
// install gives the databases this group and expect_safe demands it afterwards, so a conversion
// has to preserve it. Another user gets its own gid, because an unprivileged process cannot give a
// file to a group it is not in.
gid_t owner_gid() { return runner_uid == 0 ? 42 : runner_gid; }

// The run as the chosen user: its ids and no supplementary groups.
void take_runner_ids(support::run_spec* spec) {
    if (runner_uid == 0) return;
    spec->groups = std::vector<gid_t>{};
    spec->rgid = spec->egid = runner_gid;
    spec->ruid = spec->euid = runner_uid;
}

// Collects the names before returning, so install can delete the entries without disturbing an
// open directory stream. Sorting makes listings repeatable, as readdir promises no order. If /etc
// cannot be opened the list is empty.
std::vector<std::string> entries_of_etc() {
    std::vector<std::string> names;
    if (DIR* d = opendir("/etc")) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A lock attempt's file: "group.<pid>" or "gshadow.<pid>".  One can stay
// behind when its process dies between making and removing it; it is never
// the lock itself.
bool is_lock_attempt_name(const std::string& name) {
    // "group.123" matches, while "group.lock" fails at its first letter. The length test is needed
    // for a bare "group.", since all_of is true for an empty range.
    for (const char* base : {"group.", "gshadow."}) {
        size_t n = strlen(base);
        if (name.size() > n && name.compare(0, n, base) == 0 &&
            std::all_of(name.begin() + static_cast<long>(n), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

// A lock file left by a process that died, or whose removal failed, is
// broken by the next run that needs the lock; a run that finds /etc/gshadow
// gone never looks at it.
bool lock_owner_alive(const std::string& path) {
    // strtol stops at the NUL that follows the pid in a lock file. A missing, empty or non-numeric
    // file gives 0 and counts as having no living owner.
    std::string text = support::read_file(path).value_or("");
    long pid = strtol(text.c_str(), nullptr, 10);
    // Signal 0 only asks whether the process exists, and EPERM means it does but belongs to
    // somebody else. The test for pid > 0 comes first because kill treats zero and negative
    // numbers as process groups.
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::string shorten(const std::string& s) {
    return s.size() <= 300 ? s : s.substr(0, 300) + "... (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

databases small_databases() {
    databases db;
    db.group =
        "root:x:0:\n"
        "daemon:x:1:\n"
        "staff:x:50:alice,bob\n"
        "wheel:!:10:root\n"          // its own password stays
        "nopass:x:60:\n"             // no shadow record: keeps "x"
        "# not a record\n"
        "empty:x:70:carol\n"         // empty shadow password
        "+nis\n";
    // "orphan" has no line in group and so leaves no trace in the converted file. The third field,
    // such as alice for staff, is not carried over either.
    db.gshadow =
        "root:*::\n"
        "daemon:$6$dsalt$daemonhash::\n"
        "staff:$6$ssalt$staffhash:alice:alice,bob\n"
        "wheel:$6$wsalt$wheelhash::\n"
        "empty:::carol\n"
        "orphan:$6$osalt$orphanhash::\n";
    // Only an "x" with a matching shadow record is replaced, by that record's second field:
    // "staff:x:50:" becomes "staff:$6$ssalt$staffhash:50:". The other lines stay byte for byte, in
    // the same order.
    db.converted =
        "root:*:0:\n"
        "daemon:$6$dsalt$daemonhash:1:\n"
        "staff:$6$ssalt$staffhash:50:alice,bob\n"
        "wheel:!:10:root\n"
        "nopass:x:60:\n"
        "# not a record\n"
        "empty::70:carol\n"
        "+nis\n";
    return db;
}

databases generated_databases(int groups) {
    databases db;
    char line[256];
    for (int i = 0; i < groups; ++i) {
        // For i = 7 the line is "group0000007:x:10007:user7,user8". Lines grow to 44 bytes at
        // six-digit numbers, which is how 260000 groups pass the 9 MiB that the large-file tests
        // ask for.
        snprintf(line, sizeof line, "group%07d:x:%d:user%d,user%d\n", i, 10000 + i, i, i + 1);
        db.group += line;
        snprintf(line, sizeof line, "group%07d:$6$salt%07d$%040d::user%d\n", i, i, i, i);
        db.gshadow += line;
        snprintf(line, sizeof line, "group%07d:$6$salt%07d$%040d:%d:user%d,user%d\n", i, i, i, 10000 + i, i, i + 1);
        db.converted += line;
    }
    return db;
}

// The copy is made before the ids change, so if making it throws, the superuser stays in force.
// The destructor goes back to the superuser, not to an earlier user, so these objects must not be
// nested.
running_as::running_as(uid_t uid, gid_t gid) {
    runner_program.emplace(support::program_path("quillet"));
    runner_uid = uid;
    runner_gid = gid;
}

running_as::~running_as() {
    runner_uid = 0;
    runner_gid = 0;
    runner_program.reset();
}

void install(const databases& db) {
    // Clears locks, backups and temporary files of an earlier run too, so each run starts from the
    // same directory.
    for (const std::string& name : entries_of_etc()) support::remove_tree("/etc/" + name);
    // Owning the directory lets the chosen user create, link, rename and remove the lock, backup
    // and temporary files in it.
    if (chown("/etc", runner_uid, runner_gid) != 0) ADD_FAILURE() << "chown /etc: " << strerror(errno);
    support::write_file("/etc/group", db.group, group_mode, owner_uid(), owner_gid());
    support::write_file("/etc/gshadow", db.gshadow, gshadow_mode, owner_uid(), owner_gid());
}

const char* name_of(disk_state s) {
    switch (s) {
    case disk_state::old_with_shadow: return "old group, gshadow kept";
    case disk_state::new_with_shadow: return "converted group, gshadow kept";
    case disk_state::new_without_shadow: return "converted group, gshadow gone";
    case disk_state::broken: return "broken";
    }
    return "?";
}

std::string listing_of_etc() {
    std::string s;
    for (const std::string& name : entries_of_etc()) {
        support::file_state f = support::inspect("/etc/" + name);
        char head[128];
        // A long file name is cut at 127 characters here. The content and newline are appended
        // separately and survive.
        snprintf(head, sizeof head, "  %s mode %04o %u:%u links %lu: ", name.c_str(), f.mode, f.uid, f.gid,
                 static_cast<unsigned long>(f.nlink));
        s += head + shorten(f.content) + "\n";
    }
    return s;
}

disk_state expect_safe(const databases& db, const std::string& context) {
    support::file_state group = support::inspect("/etc/group");
    support::file_state gshadow = support::inspect("/etc/gshadow");
    bool old_group = group.exists && group.content == db.group;
    bool new_group = group.exists && group.content == db.converted;

    // Stays broken when /etc/group matches neither version completely, and also when it is still
    // the old file but /etc/gshadow is gone, because the passwords would then be lost.
    disk_state state = disk_state::broken;
    if (old_group && gshadow.exists) state = disk_state::old_with_shadow;
    if (new_group) state = gshadow.exists ? disk_state::new_with_shadow : disk_state::new_without_shadow;

    EXPECT_NE(state, disk_state::broken)
        << context << ": /etc/group must be the complete old or new file, and /etc/gshadow may only be gone "
        << "once /etc/group holds the passwords; /etc holds:\n" << listing_of_etc();
    if (group.exists) {
        EXPECT_EQ(group.type, static_cast<mode_t>(S_IFREG)) << context;
        EXPECT_EQ(group.mode, group_mode) << context << ": mode of /etc/group";
        EXPECT_EQ(group.uid, owner_uid()) << context << ": owner of /etc/group";
        EXPECT_EQ(group.gid, owner_gid()) << context << ": group of /etc/group";
    }
    if (gshadow.exists) {
        EXPECT_EQ(gshadow.content, db.gshadow) << context << ": /etc/gshadow is never written";
        EXPECT_EQ(gshadow.mode, gshadow_mode) << context;
    }
    // The backup is written in file order, so an interrupted copy is a prefix
    // of the old file; it is never the new file or anything else.
    support::file_state backup = support::inspect("/etc/group-");
    if (backup.exists) {
        // Compares as many leading bytes as the backup holds. For an old file "abcd", a backup
        // "ab" or an empty one passes, while "abcde" is compared with all of "abcd" and fails.
        EXPECT_EQ(db.group.compare(0, backup.content.size(), backup.content), 0)
            << context << ": /etc/group- must be (a beginning of) the old /etc/group, holds "
            << shorten(backup.content);
        EXPECT_EQ(backup.mode, 0600u) << context << ": mode of /etc/group-";
    }
    return state;
}

// Also used after a run that already converted. The extra run must then succeed silently and must
// leave /etc/group- alone, since the backup still has to hold the old contents and not the
// converted ones.
void expect_completes(const databases& db, const std::string& context) {
    support::run_result r = run_quillet();
    EXPECT_EQ(r.status, 0) << context << ": the following run: " << support::describe(r) << listing_of_etc();
    EXPECT_EQ(r.err, "") << context << ": the following run";
    EXPECT_EQ(expect_safe(db, context + ", after the following run"), disk_state::new_without_shadow)
        << context << ": the following run must complete the conversion";
    support::file_state backup = support::inspect("/etc/group-");
    EXPECT_TRUE(backup.exists && backup.content == db.group)
        << context << ": after the following run /etc/group- holds the old /etc/group; /etc holds:\n"
        << listing_of_etc();
    for (const std::string& name : entries_of_etc()) {
        // A leftover /etc/group+ is not excused here, so the following run has to get rid of one
        // that a failed rename left.
        if (name == "group" || name == "group-" || is_lock_attempt_name(name)) continue;
        if ((name == "group.lock" || name == "gshadow.lock") && !lock_owner_alive("/etc/" + name)) continue;
        ADD_FAILURE() << context << ": after the following run /etc still holds " << name << ":\n"
                      << listing_of_etc();
    }
}

// The path differs while a running_as object lives, and message() puts it in front of the text, so
// expected messages must be built under the same user as the run.
std::string quillet_path() { return runner_program ? runner_program->path : support::program_path("quillet"); }

std::vector<std::string> quillet_env() { return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}; }

support::run_spec quillet_spec() {
    support::run_spec spec;
    spec.path = quillet_path();
    spec.env = quillet_env();
    spec.stdin_null = true;
    // Leaves room for a superuser's run that polls a lock for up to 14 seconds.
    spec.timeout = std::chrono::seconds(60);
    take_runner_ids(&spec);
    return spec;
}

support::run_result run_quillet() { return support::run(quillet_spec()); }

support::run_result run_traced(const std::vector<std::string>& strace_args, std::string* trace,
                               const std::vector<std::string>& quillet_args) {
    support::temp_dir dir;
    // strace itself runs with the chosen user's ids and must be able to create the trace file
    // here.
    if (chown(dir.path.c_str(), runner_uid, runner_gid) != 0) ADD_FAILURE() << "chown " << dir.path;
    std::string trace_file = dir / "trace";
    support::run_spec spec;
    spec.path = strace_path;
    spec.argv = {"strace", "-f", "-o", trace_file};
    // The order matters: strace takes options only before the program's path, and whatever follows
    // the path goes to the program.
    spec.argv.insert(spec.argv.end(), strace_args.begin(), strace_args.end());
    spec.argv.push_back(quillet_path());
    spec.argv.insert(spec.argv.end(), quillet_args.begin(), quillet_args.end());
    spec.env = quillet_env();
    // A sanitizer build's leak check stops the process with ptrace at exit,
    // which cannot work while strace traces it.
    spec.env->push_back("ASAN_OPTIONS=detect_leaks=0");
    spec.stdin_null = true;
    spec.timeout = std::chrono::seconds(60);
    take_runner_ids(&spec);
    support::run_result r = support::run(spec);
    // strace ends itself with the signal that ended the program.
    if (r.status == 128 + SIGKILL) {
        // Turns status 137, which is 128 + 9, into the form of a death by signal, so that checks
        // of r.signal notice it.
        r.status = -1;
        r.signal = SIGKILL;
    }
    if (trace) *trace = support::read_file(trace_file).value_or("");
    return r;
}

// An empty string means strace works; otherwise the text is the reason it does not. The trial run
// on /bin/true does not take the chosen user's ids.
std::string why_strace_cannot_run() {
    if (access(strace_path, X_OK) != 0) return "strace is missing (scripts/packages.txt installs it)";
    // A container may forbid ptrace; then nothing can be traced at all.
    support::run_spec spec;
    spec.path = strace_path;
    spec.argv = {"strace", "-o", "/dev/null", "/bin/true"};
    spec.stdin_null = true;
    support::run_result r = support::run(spec);
    if (r.status != 0) return "strace cannot trace here (is ptrace forbidden?): " + r.err;
    return "";
}

std::vector<traced_call> parse_trace(const std::string& trace) {
    std::vector<traced_call> calls;
    size_t pos = 0;
    while (pos < trace.size()) {
        size_t end = trace.find('\n', pos);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(pos, end - pos);
        pos = end + 1;
        size_t i = 0;
        while (i < line.size() && (isdigit(static_cast<unsigned char>(line[i])) || line[i] == ' ')) ++i;
        size_t paren = line.find('(', i);
        // Exit and signal lines are no calls. A call interrupted by another process is printed in
        // two parts, and dropping the "<..." part counts it once.
        if (paren == std::string::npos || line.compare(i, 3, "+++") == 0 || line.compare(i, 3, "---") == 0 ||
            line.compare(i, 4, "<...") == 0)
            continue;
        // "123 openat(AT_FDCWD, ...) = 3" gives the name "openat" and the line without its pid.
        calls.push_back({line.substr(i, paren - i), line.substr(i)});
    }
    return calls;
}

// Calls before this index belong to process startup, and the tests do not inject failures into
// them. The opening quote and "/etc/g" match both databases and their lock files. The size of the
// list means nothing was found.
size_t first_call_of_program(const std::vector<traced_call>& calls) {
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].line.find("\"/etc/g") != std::string::npos) return i;
    }
    return calls.size();
}

clean_trace trace_clean_conversion(const databases& db) {
    install(db);
    std::string trace;
    // No filter is passed, so the trace has every call, and a call's position among those of its
    // name is the number that strace's "when=" counts.
    support::run_result r = run_traced({}, &trace);
    clean_trace clean;
    if (r.status != 0) {
        ADD_FAILURE() << "a clean conversion under strace failed: " << support::describe(r);
        return clean;
    }
    clean.calls = parse_trace(trace);
    clean.start = first_call_of_program(clean.calls);
    if (clean.start == clean.calls.size()) {
        ADD_FAILURE() << "the trace of a clean conversion names no database:\n" << trace;
        // Empty calls are the sign of failure that callers assert on, so a trace without a usable
        // start is emptied as well.
        clean.calls.clear();
    }
    return clean;
}

std::string message(const std::string& text) { return quillet_path() + ": " + text + "\n"; }

}  // namespace quillet_faults
