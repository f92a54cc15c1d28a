// File operators on fixtures of every kind made in a fresh directory, and the
// access rule for the super-user and for an ordinary user whose ids the child
// takes before it runs the program.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "test/run_test.h"

namespace {

// Drives the program's file operators over real files: a test builds a fixture, fills its
// directory, then hands a table of rows to check, which starts one child process per row and
// compares exit status and output. Rows name files as "@/name", so a table can be written without
// knowing where the directory lies. The access tests also pass a function that changes the child's
// ids, which lets a single test process, run as root, observe the answers an ordinary user gets.
struct row {
    std::vector<std::string> args;  // "@" at the start of an argument stands for the fixture directory
    // Expected exit status: 0 when the expression is true, 1 when it is false.
    int status;
};

struct fixture {
    support::temp_dir dir;
    // Unprivileged children must be able to reach the program too.
    support::program_copy program{support::program_path("test")};
    // A failed chmod is recorded with EXPECT because the ASSERT macros return from the function,
    // which a constructor does not allow.
    fixture() {
        // Unprivileged children must be able to reach the files.
        EXPECT_EQ(chmod(dir.path.c_str(), 0755), 0);
    }
    // Gives the real path for setup calls in the test itself; table rows use the "@" form instead.
    std::string operator/(const std::string& name) const { return dir / name; }

    // Only a leading "@" is replaced and the rest is kept byte for byte: "@/old" becomes the
    // directory path plus "/old", and "@//old" keeps its double slash, which one -ef row relies
    // on. An empty argument stays empty.
    std::vector<std::string> expand(const std::vector<std::string>& args) const {
        std::vector<std::string> out;
        for (const std::string& a : args) out.push_back(!a.empty() && a[0] == '@' ? dir.path + a.substr(1) : a);
        return out;
    }

    // Mismatches are recorded with EXPECT, so one bad row does not hide the rows after it. Both
    // streams must be empty because status 1 is also what the program returns with a diagnostic;
    // without the check on err, a rejected expression would pass for a false one.
    void check(const std::vector<row>& rows, const std::function<void(support::run_spec&)>& adjust = {}) const {
        for (const row& r : rows) {
            support::run_spec spec = test_program::spec("test", expand(r.args));
            spec.path = program.path;
            // Runs last, so it can override anything set above. The default is an empty
            // std::function, and calling that would throw.
            if (adjust) adjust(spec);
            support::run_result got = support::run(spec);
            std::string shown;
            for (const std::string& a : r.args) shown += " '" + a + "'";
            EXPECT_EQ(got.status, r.status) << "test" << shown << "\n" << support::describe(got);
            EXPECT_EQ(got.out, "") << shown;
            EXPECT_EQ(got.err, "") << shown;
        }
    }
};

// Binding is what creates the socket's directory entry, and the entry outlives the closed
// descriptor, so no listener is needed. A failed ASSERT here leaves only this helper; the calling
// test goes on.
void make_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, to keep room for the terminating zero: copy does not write one, and it comes
    // from the zero-initialised addr.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    close(fd);
}

// Sets access and modification time to the same value. With flags 0 a symbolic link is followed,
// so the target's times would change.
void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(FileTests, TypesLinksAndModeBits) {
    fixture f;
    support::write_file(f / "regular", "x");
    support::write_file(f / "empty", "");
    support::write_file(f / "setuid", "x", 04755);
    support::write_file(f / "setgid", "x", 02755);
    ASSERT_EQ(mkdir((f / "dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((f / "sticky").c_str(), 0755), 0);
    // The mode given to mkdir is filtered by the umask, while chmod sets exactly 01777.
    ASSERT_EQ(chmod((f / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(mkfifo((f / "fifo").c_str(), 0644), 0);
    make_socket(f / "socket");
    // Link targets are relative and resolve against the directory holding the link, so they work
    // whatever the child's working directory is.
    ASSERT_EQ(symlink("regular", (f / "to-regular").c_str()), 0);
    ASSERT_EQ(symlink("dir", (f / "to-dir").c_str()), 0);
    // Separates operators that follow links from those that look at the link itself: -e answers 1
    // here, -L and -h answer 0.
    ASSERT_EQ(symlink("missing", (f / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("fifo", (f / "to-fifo").c_str()), 0);

    f.check({
        {{"-e", "@/regular"}, 0}, {{"-a", "@/regular"}, 0}, {{"-e", "@/dir"}, 0},
        {{"-e", "@/missing"}, 1}, {{"-e", "@/dangling"}, 1}, {{"-e", "@/regular/"}, 1},
        {{"-f", "@/regular"}, 0}, {{"-f", "@/empty"}, 0}, {{"-f", "@/to-regular"}, 0},
        {{"-f", "@/dir"}, 1}, {{"-f", "@/fifo"}, 1}, {{"-f", "@/socket"}, 1}, {{"-f", "@/dangling"}, 1},
        {{"-d", "@/dir"}, 0}, {{"-d", "@/to-dir"}, 0}, {{"-d", "@/regular"}, 1}, {{"-d", "@/dir/"}, 0},
        {{"-L", "@/to-regular"}, 0}, {{"-h", "@/to-regular"}, 0}, {{"-L", "@/to-dir"}, 0},
        {{"-L", "@/dangling"}, 0}, {{"-h", "@/dangling"}, 0}, {{"-L", "@/regular"}, 1},
        {{"-L", "@/dir"}, 1}, {{"-L", "@/missing"}, 1},
        {{"-p", "@/fifo"}, 0}, {{"-p", "@/to-fifo"}, 0}, {{"-p", "@/regular"}, 1},
        {{"-S", "@/socket"}, 0}, {{"-S", "@/regular"}, 1}, {{"-S", "@/fifo"}, 1},
        {{"-b", "@/regular"}, 1}, {{"-c", "@/regular"}, 1}, {{"-b", "@/dir"}, 1},
        {{"-s", "@/regular"}, 0}, {{"-s", "@/empty"}, 1}, {{"-s", "@/missing"}, 1},
        {{"-u", "@/setuid"}, 0}, {{"-u", "@/setgid"}, 1}, {{"-u", "@/regular"}, 1},
        {{"-g", "@/setgid"}, 0}, {{"-g", "@/setuid"}, 1}, {{"-g", "@/regular"}, 1},
        {{"-k", "@/sticky"}, 0}, {{"-k", "@/dir"}, 1}, {{"-k", "@/regular"}, 1},
        // In the grammar: a file test on each side of a connective.
        {{"-f", "@/regular", "-a", "-d", "@/to-dir"}, 0},
        {{"-f", "@/dir", "-o", "!", "-e", "@/dangling"}, 0},
    });
}

// Creating device nodes needs privilege, hence the root requirement. The rows ask about the type,
// existence and size of the nodes.
TEST(FileTests, DeviceNodes) {
    REQUIRE_ROOT();
    fixture f;
    ASSERT_EQ(mknod((f / "block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    ASSERT_EQ(mknod((f / "char").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(symlink("block", (f / "to-block").c_str()), 0);
    f.check({
        {{"-b", "@/block"}, 0}, {{"-b", "@/to-block"}, 0}, {{"-c", "@/char"}, 0},
        {{"-b", "@/char"}, 1}, {{"-c", "@/block"}, 1}, {{"-f", "@/char"}, 1},
        {{"-e", "@/char"}, 0}, {{"-s", "@/char"}, 1},
    });
}

TEST(FileTests, EmptyOperandIsNoFile) {
    fixture f;
    std::vector<row> rows;
    // The list includes -n, a string test that is also false for an empty operand; -z below is the
    // one that turns true.
    for (const char* op : {"-a", "-e", "-f", "-d", "-s", "-r", "-w", "-x", "-b", "-c", "-p", "-S", "-u", "-g",
                           "-k", "-O", "-G", "-L", "-h", "-n"})
        rows.push_back({{op, ""}, 1});
    rows.push_back({{"-z", ""}, 0});
    // The two names are equal as strings, yet -ef is false because neither names an existing file.
    rows.push_back({{"", "-ef", ""}, 1});
    rows.push_back({{"", "-nt", ""}, 1});
    rows.push_back({{"", "-ot", ""}, 1});
    // The empty name is never handed to the system as "the current directory".
    support::run_spec probe = test_program::spec("test", {"-d", ""});
    // The working directory is one that exists, so if the empty name were taken to mean it, -d
    // would answer 0 instead of 1.
    probe.cwd = f.dir.path;
    EXPECT_EQ(support::run(probe).status, 1);
    f.check(rows);
}

// Times are fixed by hand so that the order does not depend on how fast the files were written.
// The rows also expect both -nt and -ot to be false as soon as one of the files is missing.
TEST(FileTests, ModificationTimesAndIdentity) {
    fixture f;
    support::write_file(f / "old", "o");
    support::write_file(f / "new", "n");
    support::write_file(f / "same-second", "s");
    set_mtime(f / "old", 1000000000, 0);
    set_mtime(f / "new", 1000000100, 100000000);
    // It is 0.8 seconds later than "new", yet both -nt and -ot are expected to be false: only
    // whole seconds are compared.
    set_mtime(f / "same-second", 1000000100, 900000000);  // later, but in the same second
    ASSERT_EQ(link((f / "old").c_str(), (f / "hard").c_str()), 0);
    // The link's own modification time is that of the test run, far later than the fixed times.
    // The row "new -nt soft" expects 0, which holds only if the link is followed to "old".
    ASSERT_EQ(symlink("old", (f / "soft").c_str()), 0);
    f.check({
        {{"@/new", "-nt", "@/old"}, 0}, {{"@/old", "-nt", "@/new"}, 1},
        {{"@/old", "-ot", "@/new"}, 0}, {{"@/new", "-ot", "@/old"}, 1},
        {{"@/new", "-nt", "@/missing"}, 1}, {{"@/missing", "-ot", "@/new"}, 1},
        {{"@/missing", "-nt", "@/old"}, 1}, {{"@/old", "-ot", "@/missing"}, 1},
        {{"@/same-second", "-nt", "@/new"}, 1}, {{"@/same-second", "-ot", "@/new"}, 1},
        {{"@/soft", "-nt", "@/old"}, 1}, {{"@/new", "-nt", "@/soft"}, 0},
        {{"@/old", "-ef", "@/soft"}, 0}, {{"@/old", "-ef", "@/hard"}, 0}, {{"@/old", "-ef", "@/old"}, 0},
        {{"@/old", "-ef", "@/new"}, 1}, {{"@/old", "-ef", "@/missing"}, 1},
        {{"@/missing", "-ef", "@/missing"}, 1}, {{"@/old", "-ef", "@//old"}, 0},
        {{"@/new", "-nt", "@/old", "-a", "@/old", "-ef", "@/hard"}, 0},
    });
}

// The child takes these ids before it runs the program.
constexpr uid_t user = 4711;
// The groups differ from one another so that a row shows which one decided: user_group serves as
// the real group, shared_group as a supplementary one, effective_group as the effective one.
constexpr gid_t user_group = 4711, shared_group = 4800, effective_group = 4900;

// No ids are adjusted, so the children run as root like the test. Any one of the three execute
// bits is enough for -x: 0001 and 0010 give 0, while 0644 has none and gives 1.
TEST(AccessRule, SuperUserReadsAndWritesEverythingButNeedsAnExecuteBit) {
    REQUIRE_ROOT();
    fixture f;
    support::write_file(f / "mode-0000", "x", 0000);
    support::write_file(f / "mode-0001", "x", 0001);
    support::write_file(f / "mode-0010", "x", 0010);
    support::write_file(f / "mode-0644", "x", 0644);
    support::write_file(f / "user-0000", "x", 0000, user, user_group);
    // The kernel lets root search a directory without execute bits, but -x is still expected to
    // answer 1, as for a file.
    ASSERT_EQ(mkdir((f / "dir-0000").c_str(), 0000), 0);
    f.check({
        {{"-r", "@/mode-0000"}, 0}, {{"-w", "@/mode-0000"}, 0}, {{"-x", "@/mode-0000"}, 1},
        {{"-x", "@/mode-0001"}, 0}, {{"-x", "@/mode-0010"}, 0}, {{"-x", "@/mode-0644"}, 1},
        {{"-r", "@/user-0000"}, 0}, {{"-w", "@/user-0000"}, 0}, {{"-x", "@/user-0000"}, 1},
        {{"-r", "@/dir-0000"}, 0}, {{"-x", "@/dir-0000"}, 1},
        {{"-r", "@/missing"}, 1}, {{"-w", "@/missing"}, 1}, {{"-x", "@/missing"}, 1},
        {{"-O", "@/mode-0000"}, 0}, {{"-O", "@/user-0000"}, 1}, {{"-G", "@/mode-0000"}, 0},
    });
}

// The class is chosen first, as owner, else group, else others, and its bits alone decide. For
// group-0707 the user is not the owner but belongs to the group, whose digit is 0, so -r is 1
// although others hold 7.
TEST(AccessRule, OnlyTheOneMatchingClassCounts) {
    REQUIRE_ROOT();
    fixture f;
    support::write_file(f / "own-0077", "x", 0077, user, user_group);
    support::write_file(f / "own-0700", "x", 0700, user, user_group);
    support::write_file(f / "own-0400", "x", 0400, user, user_group);
    support::write_file(f / "group-0070", "x", 0070, 0, shared_group);
    support::write_file(f / "group-0707", "x", 0707, 0, shared_group);
    support::write_file(f / "egroup-0040", "x", 0040, 0, effective_group);
    support::write_file(f / "other-0004", "x", 0004, 0, 0);
    support::write_file(f / "other-0770", "x", 0770, 0, 0);
    support::write_file(f / "root-0400", "x", 0400, 0, 0);
    ASSERT_EQ(mkdir((f / "closed").c_str(), 0700), 0);
    // Mode 0777 would grant everything, so a refusal can come only from the closed directory above
    // it.
    support::write_file(f / "closed/inside", "x", 0777);

    // The child becomes user 4711 with effective group 4900 and supplementary group 4800. Its real
    // group 4711 also owns the own-* files but is not the effective group, which is why -G on
    // own-0400 expects 1.
    auto as_user = [](support::run_spec& s) {
        s.groups = std::vector<gid_t>{shared_group};
        s.rgid = user_group;
        s.egid = effective_group;
        s.ruid = user;
        s.euid = user;
    };
    f.check({
              // Owner: the owner bits alone, though group and others hold all.
              {{"-r", "@/own-0077"}, 1}, {{"-w", "@/own-0077"}, 1}, {{"-x", "@/own-0077"}, 1},
              {{"-r", "@/own-0700"}, 0}, {{"-w", "@/own-0700"}, 0}, {{"-x", "@/own-0700"}, 0},
              // A supplementary group selects the group class, and then only it.
              {{"-r", "@/group-0070"}, 0}, {{"-w", "@/group-0070"}, 0}, {{"-x", "@/group-0070"}, 0},
              {{"-r", "@/group-0707"}, 1}, {{"-x", "@/group-0707"}, 1},
              // So does the effective group.
              {{"-r", "@/egroup-0040"}, 0}, {{"-w", "@/egroup-0040"}, 1},
              {{"-r", "@/other-0004"}, 0}, {{"-w", "@/other-0004"}, 1}, {{"-r", "@/other-0770"}, 1},
              {{"-r", "@/root-0400"}, 1},
              // A directory that cannot be searched hides its files.
              {{"-e", "@/closed/inside"}, 1}, {{"-r", "@/closed/inside"}, 1}, {{"-e", "@/closed"}, 0},
              // Ownership tests use the effective ids; supplementary groups do not count.
              {{"-O", "@/own-0400"}, 0}, {{"-O", "@/root-0400"}, 1},
              {{"-G", "@/egroup-0040"}, 0}, {{"-G", "@/group-0070"}, 1}, {{"-G", "@/own-0400"}, 1},
          },
          as_user);
}

// Real and effective ids are set apart in each of the three runs, so an answer based on the real
// ids, as access(2) gives, would fail the rows.
TEST(AccessRule, EffectiveIdsDecideNotRealOnes) {
    REQUIRE_ROOT();
    fixture f;
    support::write_file(f / "own-0400", "x", 0400, user, user_group);
    support::write_file(f / "root-0400", "x", 0400, 0, 0);
    support::write_file(f / "mode-0000", "x", 0000, 0, 0);
    // The group bits grant reading to user_group alone and the others' digit is 0, so a status of
    // 0 for -r would mean that the real group had been counted.
    support::write_file(f / "real-group-0040", "x", 0040, 0, user_group);

    // Real root, effective user: the user's rights.
    f.check({{{"-r", "@/own-0400"}, 0}, {{"-r", "@/root-0400"}, 1}, {{"-w", "@/own-0400"}, 1},
             {{"-O", "@/own-0400"}, 0}, {{"-O", "@/root-0400"}, 1}},
            [](support::run_spec& s) {
                s.groups = std::vector<gid_t>{};
                s.ruid = 0;
                // The effective group is left as it was; that cannot affect the -r and -w rows,
                // since mode 0400 gives group and others nothing.
                s.euid = user;
            });
    // Real user, effective root: the super-user's rights.
    f.check({{{"-r", "@/mode-0000"}, 0}, {{"-w", "@/mode-0000"}, 0}, {{"-x", "@/mode-0000"}, 1},
             {{"-O", "@/root-0400"}, 0}, {{"-O", "@/own-0400"}, 1}},
            [](support::run_spec& s) {
                s.ruid = user;
                // Root's rule applies in full, including its limit: mode-0000 can be read and
                // written, but -x is 1 for want of an execute bit.
                s.euid = 0;
            });
    // Real group without effective group or membership: the others' bits.
    f.check({{{"-r", "@/real-group-0040"}, 1}, {{"-G", "@/real-group-0040"}, 1}},
            [](support::run_spec& s) {
                // Emptied so that no supplementary membership can select the file's group; only
                // the real group still matches it.
                s.groups = std::vector<gid_t>{};
                s.rgid = user_group;
                s.egid = effective_group;
                s.ruid = user;
                s.euid = user;
            });
}

}  // namespace
