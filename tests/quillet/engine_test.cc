// The database engine on temporary files: reading, look-ups and changes,
// the write-back through backup, temporary file and rename, and the
// lock-file protocol.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quillet/groupio.h"
#include "quillet/sgroupio.h"
#include "support/files.h"
#include "support/process.h"

namespace {

using support::exists;
using support::inspect;
using support::read_file;
using support::write_file;

// group_db pointed at a fresh directory; whatever a test leaves open or
// locked is released.
class Engine : public ::testing::Test {
protected:
    // Declared before path, whose initializer uses it: members are initialized in the order of
    // their declaration.
    support::temp_dir dir;
    std::string path = dir / "group";

    // group_db is one global object shared by all tests, so each test first points it at its own
    // directory. The file itself does not exist until the test writes it.
    void SetUp() override { ASSERT_TRUE(grdb_set_path(path.c_str())); }
    // Unlocking also closes an open database and drops its unwritten changes, so after a failed
    // test nothing is written back here. The second check is then left with a database that was
    // opened without a lock, and must be made after the unlock.
    void TearDown() override {
        if (group_db.locked) grdb_unlock();
        if (group_db.is_open) grdb_close();
    }

    // Leaves the database locked and open for changes. The lock has to come first, because opening
    // with O_RDWR without it is refused with EACCES. The helper returns void since ASSERT macros
    // need that.
    void open_locked(const std::string& bytes) {
        write_file(path, bytes);
        ASSERT_TRUE(grdb_lock());
        ASSERT_TRUE(grdb_open(O_RDWR));
    }

    // Replaces the password of the group of that name.
    void set_password(const char* name, const char* passwd) {
        const struct group* g = grdb_locate(name);
        ASSERT_NE(g, nullptr) << name;
        // A shallow copy: name, gid and member list still point into the record being replaced,
        // and only the password pointer is exchanged. The cast only fits the field's type.
        // Pointers from an earlier look-up should be fetched again after the update.
        struct group update = *g;
        update.gr_passwd = const_cast<char*>(passwd);
        ASSERT_TRUE(grdb_update(&update));
    }

    // Copies the names out in file order. The rewind makes the result independent of earlier
    // look-ups, which move the walk. EXPECT is used because ASSERT cannot return from a function
    // with a result.
    std::vector<std::string> walk_names() {
        std::vector<std::string> out;
        EXPECT_TRUE(grdb_rewind());
        while (const struct group* g = grdb_next()) out.emplace_back(g->gr_name);
        return out;
    }
};

TEST_F(Engine, ClosingWithoutChangesWritesNothing) {
    write_file(path, "staff:x:50:\n");
    // The first entry is the access time, the second the modification time: 2000000 seconds after
    // the epoch, so old that any write to the file would show.
    timespec old_times[2] = {{0, UTIME_NOW}, {2000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    auto before = inspect(path);
    ASSERT_TRUE(grdb_lock());
    ASSERT_TRUE(grdb_open(O_RDWR));
    ASSERT_NE(grdb_locate("staff"), nullptr);
    ASSERT_TRUE(grdb_close());
    ASSERT_TRUE(grdb_unlock());
    auto after = inspect(path);
    // A replacement by rename would give the path another inode, and a write in place would move
    // the modification time; the two checks together rule out both.
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mtime.tv_sec, 2000000);
    EXPECT_FALSE(exists(path + "-"));
    EXPECT_FALSE(exists(path + "+"));
    EXPECT_FALSE(exists(path + ".lock"));
}

TEST_F(Engine, WriteBackKeepsEveryOtherLineByteForByte) {
    // The explicit length keeps the zero byte after "bin" from ending the string. The 15 bytes are
    // the 14 characters written here and the literal's terminating zero, so the line also ends in
    // a zero byte.
    const std::string nul_line("bin\0ary:x:1:\x01\xff", 15);
    const std::string long_line = "huge:x:9:" + std::string(20000, 'm');
    // Apart from staff, these are lines that a reformatting would alter or that are no complete
    // records: a gid with leading zeros, raw bytes, missing fields, markers. The last one has no
    // newline.
    const std::string original = "# comment\n\nstaff:x:50:alice,bob:extra\nwild:x:0050x:\n" + nul_line + "\n" +
                                 long_line + "\nbroken:x\n+nis\n-minus:x:1:\nlast:x:3:z";
    open_locked(original);
    set_password("staff", "secret");
    ASSERT_TRUE(grdb_close());
    // Only staff is rebuilt from its fields, which costs it the fifth field "extra". The gid 0050
    // stays because that line was not updated, and the last line gains the newline it lacked.
    EXPECT_EQ(read_file(path).value(),
              "# comment\n\nstaff:secret:50:alice,bob\nwild:x:0050x:\n" + nul_line + "\n" + long_line +
                  "\nbroken:x\n+nis\n-minus:x:1:\nlast:x:3:z\n");
    // The backup holds the bytes as they were read, still without the final newline.
    EXPECT_EQ(read_file(path + "-").value(), original);
}

TEST_F(Engine, RewrittenRecordsAreInPlainForm) {
    // The gid 0050 is read as decimal 50, not as octal, and the comma after alice adds no empty
    // member. Both are normalized only because this record is rewritten.
    open_locked("wild:x:0050x:alice,\nnext:x:1:\n");
    set_password("wild", "pw");
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(read_file(path).value(), "wild:pw:50:alice\nnext:x:1:\n");
}

TEST_F(Engine, ContinuationLinesAreJoinedAndWrittenAsOne) {
    // The line of "other" is continued by the end of the file, so nothing is joined to it and its
    // member list is empty.
    open_locked("staff:x:50:alice,\\\nbob\nother:x:2:\\\n");
    const struct group* g = grdb_locate("staff");
    ASSERT_NE(g, nullptr);
    ASSERT_STREQ(g->gr_mem[1], "bob");
    set_password("other", "pw");
    ASSERT_TRUE(grdb_close());
    // The staff line was only looked up, yet it too is written joined: joining happens on reading,
    // not on updating.
    EXPECT_EQ(read_file(path).value(), "staff:x:50:alice,bob\nother:pw:2:\n");
}

// A line that ends in a backslash (the last one without its newline, or one
// whose continuation was empty) is written with a backslash-newline pair
// before its newline, so that reading the file again does not join the next
// line to it.
TEST_F(Engine, LinesEndingInABackslashReadBackAlone) {
    // On disk the line of b ends in two backslashes. The second one escapes the newline and joins
    // the empty line that follows, which leaves "b:x:2:\" with one backslash as its member. The
    // last line ends in a bare backslash at the end of the file.
    open_locked("b:x:2:\\\\\n\nc:x:3:\nkept:x:4:\\\\\n\nd:x:5:\nlast:x:6:z\\");
    set_password("b", "pw");
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(read_file(path).value(), "b:pw:2:\\\\\n\nc:x:3:\nkept:x:4:\\\\\n\nd:x:5:\nlast:x:6:z\\\\\n\n");
    // Closing kept the lock, so the file can be opened for changes again at once.
    ASSERT_TRUE(grdb_open(O_RDWR));
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"b", "c", "kept", "d", "last"}));
    EXPECT_STREQ(grdb_locate("b")->gr_mem[0], "\\");
    EXPECT_STREQ(grdb_locate("kept")->gr_mem[0], "\\");
    EXPECT_STREQ(grdb_locate("last")->gr_mem[0], "z\\");
}

TEST_F(Engine, NewFileAndBackupTakeTheirModesOwnersAndTimes) {
    // Giving files to other users and groups takes root.
    REQUIRE_ROOT();
    write_file(path, "staff:x:50:\n", 06777, 1234, 5678);
    // A temporary file left by an earlier run must neither block the write-back nor lend its
    // content or mode to the new file.
    write_file(path + "+", "stale temporary\n", 0600);
    timespec old_times[2] = {{0, UTIME_NOW}, {2000000, 700}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    auto before = inspect(path);
    ASSERT_TRUE(grdb_lock());
    ASSERT_TRUE(grdb_open(O_RDWR));
    set_password("staff", "pw");
    ASSERT_TRUE(grdb_close());

    auto now = inspect(path), backup = inspect(path + "-");
    // A different inode shows that the file was replaced by another one and not overwritten in
    // place.
    EXPECT_NE(now.ino, before.ino);
    EXPECT_EQ(now.content, "staff:pw:50:\n");
    // Of the mode 06777 only 0664 is carried over: the set-user-id and set-group-id bits, the
    // execute bits and write access for others are dropped, while owner and group stay.
    EXPECT_EQ(now.mode, 0664u);
    EXPECT_EQ(now.uid, 1234u);
    EXPECT_EQ(now.gid, 5678u);
    EXPECT_EQ(backup.content, "staff:x:50:\n");
    // A backup made afresh belongs to root and is readable by its owner alone, whatever the mode
    // of the database. Its modification time is that of the replaced file, down to the nanosecond.
    EXPECT_EQ(backup.mode, 0600u);
    EXPECT_EQ(backup.uid, 0u);
    EXPECT_EQ(backup.mtime.tv_sec, 2000000);
    EXPECT_EQ(backup.mtime.tv_nsec, 700);
    EXPECT_FALSE(exists(path + "+"));
}

TEST_F(Engine, AnExistingBackupKeepsItsModeAndOwner) {
    REQUIRE_ROOT();
    // Content and attributes are treated apart: the old text goes, while mode and owner, set here
    // to values a fresh backup would not get, must survive.
    write_file(path + "-", "older\n", 0640, 77, 88);
    open_locked("staff:x:50:\n");
    set_password("staff", "pw");
    ASSERT_TRUE(grdb_close());
    auto backup = inspect(path + "-");
    EXPECT_EQ(backup.content, "staff:x:50:\n");
    EXPECT_EQ(backup.mode, 0640u);
    EXPECT_EQ(backup.uid, 77u);
}

TEST_F(Engine, MarkerLinesAreNoRecordsAndNewRecordsGoBeforeThem) {
    // Both marker lines have four well-formed fields, so it is the leading + or - alone that keeps
    // them from being records. The record b behind a marker is still found.
    open_locked("a:x:1:\n+:x:2:\nb:x:3:\n-c:x:4:\n");
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(grdb_locate("+"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(grdb_locate("-c"), nullptr);
    char name[] = "new", pw[] = "pw";
    // An empty member list is an array holding only the null terminator, not a null pointer.
    char* none[] = {nullptr};
    struct group added{name, pw, 9, none};
    ASSERT_TRUE(grdb_update(&added));
    ASSERT_TRUE(grdb_close());
    // The new line goes before the first marker, here between a and +, although the record b
    // stands further down.
    EXPECT_EQ(read_file(path).value(), "a:x:1:\nnew:pw:9:\n+:x:2:\nb:x:3:\n-c:x:4:\n");
}

TEST_F(Engine, NewRecordsGoAtTheEndWithoutMarkers) {
    // Without a newline at the end of the file, an added record must still start on a line of its
    // own.
    open_locked("a:x:1:");
    char name[] = "new", pw[] = "pw";
    char* none[] = {nullptr};
    struct group added{name, pw, 9, none};
    ASSERT_TRUE(grdb_update(&added));
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"a", "new"}));
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(read_file(path).value(), "a:x:1:\nnew:pw:9:\n");
}

TEST_F(Engine, TheWalkStartsAgainAfterItsEnd) {
    open_locked("junk\na:x:1:\nb:x:2:\n");
    ASSERT_TRUE(grdb_rewind());
    EXPECT_STREQ(grdb_next()->gr_name, "a");
    EXPECT_STREQ(grdb_next()->gr_name, "b");
    // The null result marks the end once; the next call begins at the first record again without a
    // rewind. The line "junk" is passed over each time round.
    EXPECT_EQ(grdb_next(), nullptr);
    EXPECT_STREQ(grdb_next()->gr_name, "a");
    // A look-up moves the walk to the record found.
    ASSERT_NE(grdb_locate("a"), nullptr);
    EXPECT_STREQ(grdb_next()->gr_name, "b");
}

// An update during a walk must replace the line the walk stands on. If it replaced the first
// record of the name instead, the third line would never get its password and the walk could jump
// back.
TEST_F(Engine, UpdatingEveryRecordOfAWalkVisitsEachLineOnce) {
    open_locked("dup:x:1:\nother:x:2:\ndup:x:3:\ndup:own:4:\n");
    ASSERT_TRUE(grdb_rewind());
    int visits = 0;
    while (const struct group* g = grdb_next()) {
        // The bound turns an endless walk into a failure: four lines are expected, and the tenth
        // visit stops the test.
        ASSERT_LT(++visits, 10) << "the walk came back to a line it had passed";
        // Leaves the record with the password "own" as it is, so the walk makes four visits but
        // three updates.
        if (strcmp(g->gr_passwd, "x") != 0) continue;
        struct group update = *g;
        update.gr_passwd = const_cast<char*>("pw");
        ASSERT_TRUE(grdb_update(&update));
    }
    EXPECT_EQ(visits, 4);
    // Look-ups still answer with the first record of the name.
    EXPECT_EQ(grdb_locate("dup")->gr_gid, 1u);
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(read_file(path).value(), "dup:pw:1:\nother:pw:2:\ndup:pw:3:\ndup:own:4:\n");
}

// An update that passes back fields of the record it replaces keeps them
// (the copy may share them with the replaced record); every field that came
// from the caller is copied, so the caller's storage can change afterwards.
TEST_F(Engine, UpdatesKeepUnchangedFieldsAndCopyTheCallersOnes) {
    open_locked("staff:x:50:alice,bob\nother:x:2:\n");
    // A writable array, so that the test can spoil the caller's copy after the update. The stored
    // password must still read "first".
    char passwd[] = "first";
    set_password("staff", passwd);
    passwd[0] = 'X';
    const struct group* g = grdb_locate("staff");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->gr_passwd, "first");
    EXPECT_STREQ(g->gr_mem[1], "bob");

    char carol[] = "carol";
    char* members[] = {carol, nullptr};
    // Name and password still point into the stored record while the members come from the caller,
    // so this one update mixes both kinds of storage.
    struct group update = *g;
    update.gr_mem = members;
    ASSERT_TRUE(grdb_update(&update));
    // The list and the strings it points to both have to be copied: a copy of the pointer array
    // alone would now show "Xarol".
    carol[0] = 'X';
    set_password("staff", "second");
    // The update put a new record in place, so the earlier pointer is fetched again before it is
    // read.
    g = grdb_locate("staff");
    EXPECT_STREQ(g->gr_name, "staff");
    EXPECT_EQ(g->gr_gid, 50u);
    EXPECT_STREQ(g->gr_mem[0], "carol");
    EXPECT_EQ(g->gr_mem[1], nullptr);
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(read_file(path).value(), "staff:second:50:carol\nother:x:2:\n");
}

TEST_F(Engine, RemoveAndUnlinkDropLinesAndTheFirstOfANameMovesOn) {
    open_locked("a:x:1:\ndup:x:2:\ndup:x:3:\nb:x:4:\n");
    ASSERT_TRUE(grdb_remove("dup"));
    // With the gid 2 line gone, the name must lead to the next line that carries it, not to
    // nothing.
    EXPECT_EQ(grdb_locate("dup")->gr_gid, 3u);
    EXPECT_FALSE(grdb_remove("missing"));
    EXPECT_EQ(errno, ENOENT);
    // This removes a line by its position in the list and not by name; the look-up that follows
    // shows that the name index is kept in step.
    grdb_unlink_line(grdb_first_line());
    EXPECT_EQ(grdb_locate("a"), nullptr);
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(read_file(path).value(), "dup:x:3:\nb:x:4:\n");
}

TEST_F(Engine, AWalkOfTheLinesCanTakeOutTheLinesItPasses) {
    open_locked("a:x:1:\nb:x:2:\njunk\nc:x:3:\nd:x:4:\n");
    // The step to line->next comes after the body, so a line just unlinked must still lead to its
    // successor.
    for (cio_line* line = grdb_first_line(); line; line = line->next) {
        const auto* g = static_cast<const struct group*>(line->record);
        // A line that is no record has a null record pointer, which is tested before the gid is
        // read. So "junk" and the even gids 2 and 4 go, and 1 and 3 stay.
        if (!g || g->gr_gid % 2 == 0) grdb_unlink_line(line);
    }
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(read_file(path).value(), "a:x:1:\nc:x:3:\n");
}

TEST_F(Engine, MarkingChangedRewritesTheFileAsRead) {
    open_locked("a:x:1:\njunk");
    // No record differs, but the mark alone is enough for a full write-back: the last line gains
    // its newline and a backup appears.
    grdb_mark_changed();
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(read_file(path).value(), "a:x:1:\njunk\n");
    EXPECT_TRUE(exists(path + "-"));
}

// The index answers what a walk of the list from its head would, whatever
// mix of updates, additions, removals and unlinks came before.
TEST_F(Engine, NameIndexAgreesWithTheListAcrossEveryChange) {
    // A fixed seed repeats the same sequence in each run, so the step named in a failure can be
    // reached again.
    std::mt19937 random(12345);
    auto name_of = [&](unsigned n) {
        const std::string number = std::to_string(n % 60);
        return "g" + number;
    };
    std::string bytes;
    // 200 lines share at most 60 names, so duplicates are certain, and the gid, equal to the
    // line's position, tells them apart.
    for (int i = 0; i < 200; ++i) bytes += name_of(random()) + ":x:" + std::to_string(i) + ":\n";
    open_locked(bytes);

    char pw[] = "pw";
    char* none[] = {nullptr};
    for (int step = 0; step < 3000; ++step) {
        std::string name = name_of(random());
        switch (random() % 4) {
        case 0:
        case 1: {  // replace or add
            // Gids from 1000 up cannot collide with the initial 0 to 199, so a record written by
            // an update can be recognized. Half of the steps land here and offset the lines taken
            // out by the other half.
            struct group g{name.data(), pw, static_cast<gid_t>(1000 + step), none};
            ASSERT_TRUE(grdb_update(&g));
            break;
        }
        case 2:
            // The result is ignored because the name may have no line left at this step.
            grdb_remove(name.c_str());
            break;
        case 3: {  // unlink a line picked by position
            cio_line* line = grdb_first_line();
            // Moves at most 49 lines on. If the list ends sooner, line becomes null and the step
            // changes nothing.
            for (unsigned k = random() % 50; line && k > 0; --k) line = line->next;
            if (line) grdb_unlink_line(line);
            break;
        }
        }
        // Checks all 60 names after each step, also those without a line, for which both sides
        // must be null.
        for (unsigned n = 0; n < 60; ++n) {
            std::string probe = name_of(n);
            const struct group* expected = nullptr;
            for (cio_line* line = grdb_first_line(); line && !expected; line = line->next)
                if (line->record && probe == static_cast<const struct group*>(line->record)->gr_name)
                    expected = static_cast<const struct group*>(line->record);
            // Compares addresses and not contents: among duplicates the index must give the very
            // record that comes first in the list.
            ASSERT_EQ(grdb_locate(probe.c_str()), expected) << "step " << step << ", name " << probe;
        }
    }
}

TEST_F(Engine, LinesLongerThanTheReadBufferAndJoinsAcrossItRoundTrip) {
    // The file is read through a buffer of one MiB: a line of several MiB,
    // and a continuation that straddles the buffer's end, arrive whole.
    const size_t mib = 1 << 20;
    // The edge record takes 9 + (MiB - 20) + 3 + 5 bytes, which is 3 less than one MiB, so this
    // line starts just before the first MiB and runs across several buffer fills.
    std::string huge = "huge:x:1:" + std::string(3 * mib, 'm');
    std::string before_edge = "edge:x:2:" + std::string(mib - 20, 'e');
    std::string file = before_edge + ",\\\nmore\n" + huge + "\nlast:x:3:\n" + "tail:x:4:\\\n" +
                       std::string(mib, 't') + "\n";
    open_locked(file);
    EXPECT_EQ(walk_names(), (std::vector<std::string>{"edge", "huge", "last", "tail"}));
    EXPECT_EQ(grdb_locate("edge")->gr_mem[1], std::string("more"));
    EXPECT_EQ(strlen(grdb_locate("huge")->gr_mem[0]), 3 * mib);
    set_password("last", "pw");
    ASSERT_TRUE(grdb_close());
    // The edge and tail lines were not updated and still come out joined, while the three MiB line
    // is unchanged.
    EXPECT_EQ(read_file(path).value(), before_edge + ",more\n" + huge + "\nlast:pw:3:\ntail:x:4:" +
                                           std::string(mib, 't') + "\n");
}

// Where two large texts first differ, for a failure message that a 5 MiB
// comparison would otherwise bury.
std::string first_difference(const std::string& got, const std::string& want) {
    // Runs to the first differing byte or to the end of the shorter text. When one text is a
    // prefix of the other, the position is the shorter length, where substr still validly gives an
    // empty string.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    if (at == got.size() && at == want.size()) return "";
    return "first difference at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + "/" +
           std::to_string(want.size()) + ": got \"" + got.substr(at, 40) + "\", want \"" + want.substr(at, 40) + "\"";
}

TEST_F(Engine, ALargeFileWithContinuationsEverywhereReadsAsOne) {
    // A file of several MiB with continuation lines spread over it (at every
    // point where it would be cut into 2 to 12 equal shares), a repeated
    // name far from its first record and marker lines late in the file:
    // every line reads, and is written back, as in a small file.
    const size_t total = 10u << 20;
    // Each share size is rounded down before it is multiplied. Equal fractions therefore either
    // coincide, as 1/2 and 2/4 do at 5242880, or differ slightly: the third point of 6 shares is
    // 5242878. The sort and unique below drop only exact repeats.
    std::vector<size_t> meeting_points;
    for (size_t shares = 2; shares <= 12; ++shares)
        for (size_t k = 1; k < shares; ++k) meeting_points.push_back(total / shares * k);
    std::sort(meeting_points.begin(), meeting_points.end());
    meeting_points.erase(std::unique(meeting_points.begin(), meeting_points.end()), meeting_points.end());
    std::string file, expected;  // expected: as written back, the continuations joined
    std::vector<std::string> names, joined;
    const std::string a(100, 'a'), b(100, 'b');
    // For lines that are written back just as they were read. A name is passed only where the walk
    // should yield a record, so markers and broken lines are added without one.
    auto add = [&](const std::string& line, const char* name = nullptr) {
        file += line;
        expected += line;
        if (name) names.push_back(name);
    };
    int specials = 0;
    // Stops about 200 bytes short of the total, which leaves room for the last line to fill the
    // file to its exact size.
    for (int i = 0; file.size() + 200 < total; ++i) {
        // Points already passed have been erased, so the unsigned difference cannot wrap. Ordinary
        // lines near a point have about 20 bytes, so the gap is 130 to 149 here. The escaped
        // newline ends about 120 bytes into the joined line, which puts the point inside the run
        // of b.
        if (!meeting_points.empty() && meeting_points.front() - file.size() < 150) {
            // The point falls behind the escaped newline of this line.
            std::string name = "joined" + std::to_string(i);
            file += name + ":x:5:" + a + ",\\\n" + b + "\n";
            expected += name + ":x:5:" + a + "," + b + "\n";
            names.push_back(name);
            joined.push_back(name);
            // Shares of a few sizes meet within a byte or two.
            while (!meeting_points.empty() && meeting_points.front() < file.size())
                meeting_points.erase(meeting_points.begin());
            continue;
        }
        // The first dup stands near the start and the second beyond the middle, so a look-up has
        // to prefer a record read far earlier.
        if (i == 1000) add("dup:x:1:\n", "dup");
        if (specials == 0 && file.size() > total / 20 * 11) {
            add("dup:x:2:\n", "dup");
            // Goes into the expected text only: the test adds this record after reading, and it
            // must land directly before the first marker.
            expected += "new:pw:9:\n";
            add("+marker:x:3:\n");
            ++specials;
        }
        if (specials == 1 && file.size() > total / 20 * 17) {
            add("no colons here\n");
            // The length 12 includes the zero byte between a and b. The line must be written back
            // with it, while the member reads as "a" because a C string ends there.
            add(std::string("nul:x:4:a\0b\n", 12), "nul");
            add("-gone\n");
            ++specials;
        }
        char line[64];
        // Padding the number to seven digits keeps all these names distinct and eight characters
        // long.
        snprintf(line, sizeof line, "p%07d:x:%d:m\n", i, i);
        add(line, std::string(line, strchr(line, ':')).c_str());
    }
    // The 10 bytes taken off are "last:x:6:" and the newline, so the run of z brings the file to
    // exactly the total.
    add("last:x:6:" + std::string(total - file.size() - 10, 'z') + "\n", "last");
    // The meeting points were computed from the total, so they mean something only if the file has
    // just that size. The next check shows that each of them was covered by a joined line.
    ASSERT_EQ(file.size(), total);
    ASSERT_TRUE(meeting_points.empty());
    open_locked(file);

    std::vector<std::string> walked = walk_names();
    // Compared as one boolean because a failed EXPECT_EQ would try to print lists of several
    // hundred thousand names; the counts serve as the message.
    EXPECT_TRUE(walked == names) << walked.size() << " records walked, " << names.size() << " expected";
    EXPECT_EQ(grdb_locate("dup")->gr_gid, 1u);
    for (const std::string& name : joined) EXPECT_EQ(grdb_locate(name.c_str())->gr_mem[1], b) << name;
    EXPECT_EQ(grdb_locate("nul")->gr_mem[0], std::string("a"));
    char name[] = "new", pw[] = "pw";
    char* none[] = {nullptr};
    struct group added{name, pw, 9, none};
    ASSERT_TRUE(grdb_update(&added));
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(first_difference(read_file(path).value(), expected), "");
}

TEST_F(Engine, LookUpsInFileOrderGiveTheFirstRecordOfEachName) {
    open_locked("a:x:1:\ndup:x:2:\ndup:x:3:\nb:x:4:\n");
    EXPECT_EQ(grdb_locate("a")->gr_gid, 1u);
    EXPECT_EQ(grdb_locate("dup")->gr_gid, 2u);
    EXPECT_EQ(grdb_locate("dup")->gr_gid, 2u);  // the line after the cursor is a later dup
    EXPECT_EQ(grdb_locate("b")->gr_gid, 4u);
    // Goes back against the file order, so that the removal happens while the cursor stands before
    // the line it takes out.
    ASSERT_NE(grdb_locate("a"), nullptr);
    ASSERT_TRUE(grdb_remove("dup"));
    EXPECT_EQ(grdb_locate("a")->gr_gid, 1u);
    // The line right after the cursor is now the first dup, and its gid 3 is the right answer,
    // unlike before the removal.
    EXPECT_EQ(grdb_locate("dup")->gr_gid, 3u);
}

TEST_F(Engine, AFileChangedInPlaceSinceItWasReadIsNotWrittenBack) {
    open_locked("a:x:1:\nb:x:2:\n");
    set_password("a", "pw");
    // Another program, ignoring the lock, rewrites the file in place.
    write_file(path, "a:x:1:\nb:x:2:\nc:x:3:\n");
    // The pending change is given up rather than written over the other program's text: the line c
    // survives and no temporary file stays behind.
    EXPECT_FALSE(grdb_close());
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(read_file(path).value(), "a:x:1:\nb:x:2:\nc:x:3:\n");
    EXPECT_FALSE(exists(path + "+"));
}

TEST_F(Engine, MisuseIsRefusedWithTheDocumentedCodes) {
    write_file(path, "a:x:1:\n");
    // Each errno is read straight after its call, before another call can change it. Opening for
    // changes without the lock gives EACCES; the calls on a closed database that follow give
    // EINVAL.
    EXPECT_FALSE(grdb_open(O_RDWR));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(group_db.is_open);
    EXPECT_FALSE(grdb_close());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(grdb_rewind());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(grdb_next(), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(grdb_locate("a"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(grdb_unlock());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(grdb_open(O_WRONLY));
    EXPECT_EQ(errno, EINVAL);

    // Reading needs no lock, and a read-only database takes no changes.
    ASSERT_TRUE(grdb_open(O_RDONLY));
    // A second open is refused and leaves the first one in use, as the look-up below shows.
    EXPECT_FALSE(grdb_open(O_RDONLY));
    EXPECT_EQ(errno, EINVAL);
    struct group g = *grdb_locate("a");
    EXPECT_FALSE(grdb_update(&g));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(grdb_remove("a"));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(grdb_close());

    ASSERT_TRUE(grdb_set_path((dir / "missing").c_str()));
    // The lock is a file of its own, so it can be taken although the database file does not exist.
    // Only the open, made without O_CREAT, then fails.
    ASSERT_TRUE(grdb_lock());
    EXPECT_FALSE(grdb_open(O_RDWR));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(group_db.is_open);
}

TEST_F(Engine, UnlockDiscardsChangesNotWrittenYet) {
    open_locked("a:x:1:\n");
    set_password("a", "pw");
    // Called with the database still open: it closes it without a write-back, so neither the file
    // nor a backup shows the change.
    ASSERT_TRUE(grdb_unlock());
    EXPECT_FALSE(group_db.is_open);
    EXPECT_EQ(read_file(path).value(), "a:x:1:\n");
    EXPECT_FALSE(exists(path + "-"));
    EXPECT_FALSE(exists(path + ".lock"));
}

TEST_F(Engine, CreatingAMissingFileWritesItWithOwnerOnlyReadAccess) {
    REQUIRE_ROOT();
    ASSERT_TRUE(grdb_lock());
    // With O_CREAT a missing file opens as an empty database, whose first line is null. The file
    // is then made with mode 0400, and there is no backup since there was nothing to save.
    ASSERT_TRUE(grdb_open(O_RDWR | O_CREAT));
    EXPECT_EQ(grdb_first_line(), nullptr);
    char name[] = "new", pw[] = "pw";
    char* none[] = {nullptr};
    struct group added{name, pw, 9, none};
    ASSERT_TRUE(grdb_update(&added));
    ASSERT_TRUE(grdb_close());
    auto now = inspect(path);
    EXPECT_EQ(now.content, "new:pw:9:\n");
    EXPECT_EQ(now.mode, 0400u);
    EXPECT_EQ(now.uid, 0u);
    EXPECT_FALSE(exists(path + "-"));
}

TEST_F(Engine, AFailedWriteBackLeavesTheFileAsItWas) {
    // A directory where the backup or the temporary file would go makes
    // that step fail.
    for (const char* blocked : {"-", "+"}) {
        SCOPED_TRACE(blocked);
        ASSERT_EQ(mkdir((path + blocked).c_str(), 0755), 0);
        // The entry inside keeps the directory from being removed as empty or replaced by a
        // rename.
        ASSERT_EQ(mkdir((path + blocked + "/inside").c_str(), 0755), 0);
        open_locked("a:x:1:\n");
        auto before = inspect(path);
        set_password("a", "pw");
        EXPECT_FALSE(grdb_close());
        // A failed close still closes the database, so its changes are gone, but it keeps the
        // lock; the caller has to release that separately.
        EXPECT_FALSE(group_db.is_open);
        EXPECT_TRUE(group_db.locked);
        auto after = inspect(path);
        EXPECT_EQ(after.ino, before.ino);
        EXPECT_EQ(after.content, "a:x:1:\n");
        ASSERT_TRUE(grdb_unlock());
        support::remove_tree(path + blocked);
        // Clears a backup that the second round may have made before the temporary file failed. In
        // the first round the name is already gone and the call does nothing.
        unlink((path + "-").c_str());
    }
}

TEST_F(Engine, BackupAndTemporaryNamesLinkedToTheDatabaseNeverEmptyIt) {
    // If the backup or temporary name leads to the database itself, opening it with truncation
    // would empty the only copy. Both names are tried as a hard link, which shares the inode, and
    // as a symbolic link, which leads to the path.
    struct {
        const char* suffix;
        bool symbolic;
    } cases[] = {{"-", false}, {"-", true}, {"+", false}, {"+", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.suffix) + (c.symbolic ? " symbolic link" : " hard link"));
        write_file(path, "a:x:1:\nb:x:2:\n");
        std::string alias = path + c.suffix;
        ASSERT_EQ(c.symbolic ? symlink(path.c_str(), alias.c_str()) : link(path.c_str(), alias.c_str()), 0);
        ASSERT_TRUE(grdb_lock());
        ASSERT_TRUE(grdb_open(O_RDWR));
        set_password("a", "pw");
        ASSERT_TRUE(grdb_close());
        ASSERT_TRUE(grdb_unlock());
        EXPECT_EQ(read_file(path).value(), "a:pw:1:\nb:x:2:\n");
        EXPECT_EQ(read_file(path + "-").value(), "a:x:1:\nb:x:2:\n");
        EXPECT_FALSE(exists(path + "+"));
        // The next case may need this name for its link, and creating a link fails when the name
        // exists.
        unlink((path + "-").c_str());
    }
}

TEST_F(Engine, OverlongNamesAreRefusedAndNeverCut) {
    std::string too_long(1024, 'p');
    EXPECT_FALSE(grdb_set_path(too_long.c_str()));
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A refused path leaves the previous one set, not a shortened form of the new one.
    EXPECT_EQ(std::string(group_db.path), path);

    // A path that fits leaves no room for its lock and backup names: they
    // are refused rather than cut short onto other names.
    std::string longest = dir.path + "/" + std::string(1023 - dir.path.size() - 1, 'n');
    ASSERT_EQ(longest.size(), 1023u);
    ASSERT_TRUE(grdb_set_path(longest.c_str()));
    EXPECT_FALSE(cio_lock_once(&group_db));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(group_db.locked);
}

// ---- the lock-file protocol ------------------------------------------------

// A child that lives until the test ends it.
struct live_process {
    // The fork runs in the member initializer, so both processes enter the constructor body. The
    // child, which sees 0, stays there and never returns into the test.
    pid_t pid = fork();
    live_process() {
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~live_process() {
        // The wait after the kill reaps the child, so no zombie outlasts the test.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// Gives the number of a process that has ended. The wait is essential: until it is reaped, a
// zombie still answers signal 0 and would pass for a live owner.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// The decimal number followed by one zero byte: pid 123 gives four bytes.
std::string lock_contents(pid_t pid) { return std::to_string(pid) + std::string(1, '\0'); }

TEST_F(Engine, ALockFileNamesItsOwnerAndGoesWithTheUnlock) {
    write_file(path, "a:x:1:\n");
    ASSERT_TRUE(grdb_lock());
    EXPECT_EQ(read_file(path + ".lock").value(), lock_contents(getpid()));
    // One link means that the lock file has no second name left, and the next check looks for the
    // name made from the path and the process number.
    EXPECT_EQ(inspect(path + ".lock").nlink, 1u);
    EXPECT_FALSE(exists(path + "." + std::to_string(getpid())));
    EXPECT_TRUE(grdb_lock());  // held already: nothing changes
    // One unlock ends the lock although it was asked for twice: the calls are not counted.
    ASSERT_TRUE(grdb_unlock());
    EXPECT_FALSE(exists(path + ".lock"));
}

TEST_F(Engine, ALockOfALiveOwnerIsNeverTaken) {
    live_process owner;
    write_file(path + ".lock", lock_contents(owner.pid));
    // The refusal must leave the owner's file untouched and no file named after this process
    // behind. The owner is ended only when the test's scope ends, so it is alive throughout.
    EXPECT_FALSE(cio_lock_once(&group_db));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(path + ".lock").value(), lock_contents(owner.pid));
    EXPECT_FALSE(exists(path + "." + std::to_string(getpid())));
}

TEST_F(Engine, AStaleLockIsReplaced) {
    write_file(path + ".lock", lock_contents(dead_pid()));
    ASSERT_TRUE(cio_lock_once(&group_db));
    EXPECT_EQ(read_file(path + ".lock").value(), lock_contents(getpid()));
    EXPECT_FALSE(exists(path + "." + std::to_string(getpid())));
}

TEST_F(Engine, LockFilesNamingNoProcessAreLeftAlone) {
    // To kill, 0 and negative numbers mean process groups or all processes, not one owner, and
    // 99999999999 does not fit a 32-bit pid. None of these shows that an owner is dead, so the
    // file stays and the error is EINVAL, not EEXIST.
    const std::string contents[] = {
        "", std::string("0\0", 2), "garbage", "-1", std::to_string(-dead_pid()), "99999999999", "  ",
    };
    for (const auto& c : contents) {
        SCOPED_TRACE("lock file holding \"" + c + "\"");
        write_file(path + ".lock", c);
        EXPECT_FALSE(cio_lock_once(&group_db));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(read_file(path + ".lock").value(), c);
        EXPECT_FALSE(exists(path + "." + std::to_string(getpid())));
    }
}

// Signal 0 to another user's process fails with EPERM: that owner is alive.
TEST_F(Engine, AnOwnerOfAnotherUserCountsAsAlive) {
    REQUIRE_ROOT();
    // The child gives up root and still needs to create files in this directory, and to read the
    // lock file, hence the open modes on both.
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    write_file(path + ".lock", lock_contents(getpid()), 0666);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        bool taken = cio_lock_once(&group_db);
        // The exit status carries the result to the parent: 0 for the expected EEXIST, 1 for a
        // lock taken, 3 for another error, and 2 above when the switch of user failed. _exit keeps
        // the child from running the fixture's clean-up.
        _exit(taken ? 1 : errno == EEXIST ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: lock taken, 3: other error";
    EXPECT_EQ(read_file(path + ".lock").value(), lock_contents(getpid()));
}

TEST_F(Engine, TheShadowDatabaseUsesTheSameEngine) {
    std::string spath = dir / "gshadow";
    // The shadow database has its own path, lock and open state. TearDown releases only group_db,
    // so this test closes and unlocks the shadow file itself.
    ASSERT_TRUE(sgdb_set_path(spath.c_str()));
    EXPECT_FALSE(sgdb_exists());
    write_file(spath, "a:pw:root:x,y\nbad:line\nb:::\n");
    EXPECT_TRUE(sgdb_exists());
    ASSERT_TRUE(sgdb_lock());
    ASSERT_TRUE(sgdb_open(O_RDWR));
    // An empty field reads as an empty string and not as null.
    EXPECT_STREQ(sgdb_locate("b")->passwd, "");
    // Needed because the look-up has moved the walk to b, the last record.
    ASSERT_TRUE(sgdb_rewind());
    EXPECT_STREQ(sgdb_next()->name, "a");
    gshadow_entry changed = *sgdb_locate("a");
    changed.passwd = const_cast<char*>("new");
    ASSERT_TRUE(sgdb_update(&changed));
    ASSERT_TRUE(sgdb_remove("b"));
    ASSERT_TRUE(sgdb_close());
    ASSERT_TRUE(sgdb_unlock());
    EXPECT_EQ(read_file(spath).value(), "a:new:root:x,y\nbad:line\n");
}

// An update's strings are copied into the database it updates, also those
// taken from another open database: closing or reopening that one changes
// nothing of what the update wrote, and neither does changing the caller's
// storage.
TEST_F(Engine, AStringTakenFromAnotherDatabaseOutlivesItsClose) {
    std::string spath = dir / "gshadow";
    ASSERT_TRUE(sgdb_set_path(spath.c_str()));
    write_file(spath, "staff:secret1:adm:alice\nwheel:secret2::\n");
    open_locked("staff:x:50:alice\nwheel:x:10:\n");
    ASSERT_TRUE(sgdb_lock());
    ASSERT_TRUE(sgdb_open(O_RDWR));
    // The password passed here points into the shadow database's storage, which is closed before
    // the group file is written.
    set_password("staff", sgdb_locate("staff")->passwd);
    {
        std::string heap_password = "copied-" + std::string(40, 'p');
        set_password("wheel", heap_password.c_str());
        // Overwrites the characters in the same buffer, which is freed at the end of the block. A
        // kept pointer would then show z or released memory instead of the copied password.
        heap_password.assign(heap_password.size(), 'z');
    }
    ASSERT_TRUE(sgdb_close());
    // The same database again, with other bytes, perhaps at the same place.
    write_file(spath, "staff:OTHER1:adm:alice\nwheel:OTHER2::\n");
    ASSERT_TRUE(sgdb_open(O_RDWR));
    // Shows that the shadow file really was read anew, so the old secret in the group file below
    // can only come from its own copy.
    EXPECT_STREQ(sgdb_locate("staff")->passwd, "OTHER1");
    ASSERT_TRUE(sgdb_close());
    ASSERT_TRUE(sgdb_unlock());
    ASSERT_TRUE(grdb_close());
    EXPECT_EQ(read_file(path).value(), "staff:secret1:50:alice\nwheel:copied-" + std::string(40, 'p') + ":10:\n");
}

// The sanitizer's allocator maps memory of its own as it goes.
#if defined(QUILLET_ARENA_ASAN)
#define SANITIZER_MAPS_MEMORY 1
#endif

// The process's memory mappings; a database's memory is mappings of its own.
size_t mapping_count() {
    std::string maps = read_file("/proc/self/maps").value_or("");
    return static_cast<size_t>(std::count(maps.begin(), maps.end(), '\n'));
}

// Two databases that take strings from each other can be closed in either
// order, and closing both gives all their memory back.
TEST_F(Engine, DatabasesTakingStringsFromEachOtherCloseInEitherOrder) {
    std::string spath = dir / "gshadow";
    ASSERT_TRUE(sgdb_set_path(spath.c_str()));
    for (bool group_first : {true, false}) {
        // Taken before either database is opened, so that it can be compared with the count after
        // both are closed.
        const size_t mappings_before = mapping_count();
        SCOPED_TRACE(group_first ? "group file closed first" : "shadow file closed first");
        write_file(spath, "staff:secret1:adm:alice\n");
        open_locked("staff:x:50:bob\n");
        ASSERT_TRUE(sgdb_lock());
        ASSERT_TRUE(sgdb_open(O_RDWR));
        // Strings cross in both directions: the group record takes "secret1" from the shadow file,
        // and the shadow record takes the member "bob" as its password. Whichever closes first,
        // the other must still write its borrowed string.
        set_password("staff", sgdb_locate("staff")->passwd);
        gshadow_entry shadow = *sgdb_locate("staff");
        shadow.passwd = grdb_locate("staff")->gr_mem[0];
        ASSERT_TRUE(sgdb_update(&shadow));
        if (group_first) {
            ASSERT_TRUE(grdb_close());
            ASSERT_TRUE(sgdb_close());
        } else {
            ASSERT_TRUE(sgdb_close());
            ASSERT_TRUE(grdb_close());
        }
        ASSERT_TRUE(sgdb_unlock());
        ASSERT_TRUE(grdb_unlock());
        EXPECT_EQ(read_file(path).value(), "staff:secret1:50:bob\n");
        EXPECT_EQ(read_file(spath).value(), "staff:bob:adm:alice\n");
#ifndef SANITIZER_MAPS_MEMORY
        // Equal counts mean that neither database kept a mapping alive for the sake of the other.
        EXPECT_EQ(mapping_count(), mappings_before) << "memory of a closed database stayed";
#else
        (void)mappings_before;
#endif
    }
}

}  // namespace
