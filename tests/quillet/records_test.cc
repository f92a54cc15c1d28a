// The record modules: group and shadow-group line parsers and writers, the
// logical-line reader and the text writer, and the record copies.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillet/fputsx.h"
#include "quillet/groupio.h"
#include "quillet/gshadow.h"
#include "quillet/sgetgrent.h"
#include "quillet/sgroupio.h"
#include "support/files.h"
#include "support/mount_sandbox.h"
#include "support/process.h"

namespace {

using names = std::vector<std::string>;

// The three ways into each parser. Both parser tests run every case through all of them, so a
// change that makes one accept or split differently shows up at once.
enum parse_mode { from_a_copy, where_it_stands, into_an_arena };

// Releases the arena when the scope ends, also when a failed ASSERT returns early or the loop
// continues after a line that does not parse. Records parsed into the arena must not be used
// beyond that.
struct scoped_arena {
    arena pieces;
    ~scoped_arena() { arena_release(&pieces); }
};

// Copies a null-terminated list of names, so that the result can be compared as a whole and no
// longer depends on the parser's storage. A null list and a list with no names both come out
// empty.
names list_of(char* const* list) {
    names out;
    for (size_t i = 0; list && list[i]; ++i) out.emplace_back(list[i]);
    return out;
}

// What a stream received: writes go to a memory stream.
struct memory_stream {
    // The order of the members matters: they are initialised from top to bottom, and
    // open_memstream gets the addresses of the first two. With the stream declared first, the
    // initialisers of data and size would run after it was opened.
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    // The stream is closed before the buffer is freed, because fclose can still flush into the
    // buffer and move it. The buffer of a memory stream belongs to the caller, who has to free it.
    ~memory_stream() {
        if (stream) fclose(stream);
        free(data);
    }
    // The buffer address and size are up to date only after a flush or close, so reading them
    // without fflush could miss the latest writes. The size, not a NUL, marks the end of the text.
    std::string text() {
        fflush(stream);
        return std::string(data, size);
    }
};

// One line and what it should parse into. Where parses is false the remaining fields are fillers
// that are never compared.
struct group_case {
    std::string line;
    bool parses;
    std::string name, passwd;
    gid_t gid;
    names members;
};

TEST(GroupParser, SplitsFieldsAndMembersAsTheFileFormatSays) {
    // The id must have some text but need not be a number: an empty id refuses the line, while abc
    // gives 0 and 50abc gives 50, as strtol reads them. The member field may be absent, and what
    // follows a fourth colon is dropped. A leading or doubled comma makes an empty member, a
    // trailing one does not: ",alice" gives two names, "alice," one.
    const group_case cases[] = {
        {"staff:x:50:", true, "staff", "x", 50, {}},
        {"staff:x:50", true, "staff", "x", 50, {}},
        {"staff:x::alice", false, "", "", 0, {}},
        {"staff:x", false, "", "", 0, {}},
        {"", false, "", "", 0, {}},
        {"staff:x:50:alice,bob:extra", true, "staff", "x", 50, {"alice", "bob"}},
        {"staff:x:0050:", true, "staff", "x", 50, {}},
        {"staff:x:50abc:", true, "staff", "x", 50, {}},
        {"staff:x: -3:", true, "staff", "x", static_cast<gid_t>(-3), {}},
        {"staff:x:abc:", true, "staff", "x", 0, {}},
        {"staff:x:50:,alice", true, "staff", "x", 50, {"", "alice"}},
        {"staff:x:50:alice,,bob", true, "staff", "x", 50, {"alice", "", "bob"}},
        {"staff:x:50:alice,", true, "staff", "x", 50, {"alice"}},
        {" staff : x :50: alice", true, " staff ", " x ", 50, {" alice"}},
        {"::1:", true, "", "", 1, {}},
        // Ids of many digits, with a sign, or beyond any id: strtol's value.
        {"staff:x:123456789:", true, "staff", "x", 123456789, {}},
        {"staff:x:4294967295:", true, "staff", "x", static_cast<gid_t>(strtol("4294967295", nullptr, 10)), {}},
        {"staff:x:99999999999999999999:", true, "staff", "x", static_cast<gid_t>(LONG_MAX), {}},
        {"staff:x:+7:", true, "staff", "x", 7, {}},
        // The text ends at a NUL byte, as for the system's own readers.
        {std::string("staff:x:50:al\0ice", 17), true, "staff", "x", 50, {"al"}},
        {std::string("staff:x\0:50:", 12), false, "", "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Parsed from a copy, where it stands, and where it stands into an
        // arena, as the database does with its copy of a line (the byte
        // behind it is overwritten too); the arena's record outlives the
        // parser's storage.
        for (parse_mode mode : {from_a_copy, where_it_stands, into_an_arena}) {
            // A fresh copy for each mode, since parsing in place writes into the text. The length
            // passed on leaves out the newline, which is the byte behind the line that the parser
            // may overwrite.
            std::string in_place = c.line + "\n";
            scoped_arena memory;
            const struct group* g = mode == from_a_copy       ? grp_parse_line(c.line)
                                    : mode == where_it_stands ? grp_parse_in_place(in_place.data(), c.line.size())
                                                              : grp_parse_into(in_place.data(), c.line.size(), &memory.pieces);
            // Parses another record over the parser's own storage. If the arena record still
            // pointed there, the checks below would find zz or x in place of the expected text.
            // The other two modes skip this, as their records may live in that storage.
            if (mode == into_an_arena) grp_parse_line("other:zz:1:x,y,z,w,v,u");
            // Fatal on a mismatch, so past the next line the record is known to be there and the
            // fields can be read.
            ASSERT_EQ(g != nullptr, c.parses);
            if (!g) continue;
            EXPECT_EQ(g->gr_name, c.name);
            EXPECT_EQ(g->gr_passwd, c.passwd);
            EXPECT_EQ(g->gr_gid, c.gid);
            EXPECT_EQ(list_of(g->gr_mem), c.members);
        }
    }
}

// Storage must grow both for the list and for the text: 5000 members make a line of 53897 bytes.
// All names are compared, so an entry lost or damaged while growing is noticed.
TEST(GroupParser, GrowsForThousandsOfMembersAndLongLines) {
    std::string line = "big:x:7:";
    names expected;
    for (int i = 0; i < 5000; ++i) {
        expected.push_back("member" + std::to_string(i));
        // The comma goes before every name but the first, giving member0,member1 and so on, with
        // no trailing comma.
        line += (i ? "," : "") + expected.back();
    }
    const struct group* g = grp_parse_line(line);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(list_of(g->gr_mem), expected);
    // A short line after a long one reuses the storage.
    g = grp_parse_line("small:x:1:a");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(list_of(g->gr_mem), names{"a"});
}

// The shadow counterpart of group_case: two name lists and no id. For a refused line the fields
// after parses are not compared.
struct gshadow_case {
    std::string line;
    bool parses;
    std::string name, passwd;
    names admins, members;
};

TEST(GshadowParser, TakesExactlyFourFields) {
    // Stricter than the group parser, which takes three fields and ignores a fifth: here three
    // fields are refused, and so is a fifth that is empty, as in "staff:x:a:b:". Commas work as in
    // group lines, so ",a" gives two admins and "a,,b," three members. In the last case the NUL
    // ends the text after pw, which leaves two fields and no record.
    const gshadow_case cases[] = {
        {"staff:$6$salt$hash:root:alice,bob", true, "staff", "$6$salt$hash", {"root"}, {"alice", "bob"}},
        {"staff:!::", true, "staff", "!", {}, {}},
        {"staff:::", true, "staff", "", {}, {}},
        {"staff:x:a", false, "", "", {}, {}},
        {"staff:x:a:b:c", false, "", "", {}, {}},
        {"staff:x:a:b:", false, "", "", {}, {}},
        {"", false, "", "", {}, {}},
        {"staff:pw:,a:a,,b,", true, "staff", "pw", {"", "a"}, {"a", "", "b"}},
        {std::string("staff:pw\0x::", 12), false, "", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        for (parse_mode mode : {from_a_copy, where_it_stands, into_an_arena}) {
            std::string in_place = c.line + "\n";
            scoped_arena memory;
            const gshadow_entry* s = mode == from_a_copy       ? gs_parse_line(c.line)
                                     : mode == where_it_stands ? gs_parse_in_place(in_place.data(), c.line.size())
                                                               : gs_parse_into(in_place.data(), c.line.size(), &memory.pieces);
            // Overwrites the parser's own storage, as in the group test, to prove that an arena
            // record holds nothing borrowed from it.
            if (mode == into_an_arena) gs_parse_line("other:zz:x,y,z:u,v,w,t");
            ASSERT_EQ(s != nullptr, c.parses);
            if (!s) continue;
            EXPECT_EQ(s->name, c.name);
            EXPECT_EQ(s->passwd, c.passwd);
            EXPECT_EQ(list_of(s->admins), c.admins);
            EXPECT_EQ(list_of(s->members), c.members);
        }
    }
}

TEST(GshadowParser, CutsListsBeyondTheirCapacityButKeepsThePassword) {
    std::string admins, members;
    // Both lists run 500 names over the capacity. Every name carries its index, so it can be told
    // afterwards which ones were kept.
    for (size_t i = 0; i < gs_max_names + 500; ++i) {
        if (i) {
            admins += ',';
            members += ',';
        }
        admins.append(40, 'a').append(std::to_string(i));
        members.append("m").append(std::to_string(i));
    }
    std::string line = "wide:secret:" + admins + ":" + members;
    ASSERT_GT(line.size(), 40000u);  // longer than any fixed line buffer would hold
    const gshadow_entry* s = gs_parse_line(line);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->passwd, "secret");
    names a = list_of(s->admins), m = list_of(s->members);
    // Names beyond the capacity are dropped silently: the line still parses, and the null after
    // the last kept name still ends the list, or list_of would run on.
    ASSERT_EQ(a.size(), gs_max_names);
    ASSERT_EQ(m.size(), gs_max_names);
    // The names are kept from the front, so the last survivor has index gs_max_names - 1; the 500
    // after it are the ones cut.
    const std::string last = std::to_string(gs_max_names - 1);
    EXPECT_EQ(m.back(), "m" + last);
}

TEST(RecordWriters, WriteOneLineEach) {
    char alice[] = "alice", bob[] = "bob", root[] = "root", name[] = "staff", pw[] = "pw";
    char* members[] = {alice, bob, nullptr};
    char* admins[] = {root, nullptr};
    // A list without names is a lone null pointer and leaves its field empty, as in "staff:pw::".
    char* none[] = {nullptr};
    // The three records go to one stream and are compared together, which also shows that each
    // writer ends its line with a newline and adds nothing else.
    memory_stream out;
    gshadow_entry s{name, pw, admins, members};
    EXPECT_EQ(gs_write_record(&s, out.stream), 0);
    gshadow_entry empty{name, pw, none, none};
    EXPECT_EQ(gs_write_record(&empty, out.stream), 0);
    struct group g{name, pw, 50, members};
    EXPECT_EQ(grp_write_record(&g, out.stream), 0);
    EXPECT_EQ(out.text(), "staff:pw:root:alice,bob\nstaff:pw::\nstaff:pw:50:alice,bob\n");
    // A missing record or stream is reported with -1 and must not crash the caller.
    EXPECT_EQ(gs_write_record(nullptr, out.stream), -1);
    EXPECT_EQ(gs_write_record(&s, nullptr), -1);
}

// The group writer makes exactly the line of the system's group-record
// writer, which the group file's other readers and writers expect, and
// refuses what it refuses.
TEST(RecordWriters, GroupLinesAreThoseOfTheSystemWriter) {
    char alice[] = "alice", bob[] = "bob", empty[] = "", staff[] = "staff", pw[] = "pw";
    char plus[] = "+nis", minus[] = "-gone", colon[] = "a:b", newline[] = "a\nb", comma[] = "a,b";
    char* members[] = {alice, bob, nullptr};
    char* with_empty[] = {empty, alice, empty, nullptr};
    char* none[] = {nullptr};
    char* bad_colon[] = {colon, nullptr};
    char* bad_comma[] = {comma, nullptr};
    char* bad_newline[] = {newline, nullptr};
    // Every case goes to both writers, so no expected text is spelled out here. Special ones are
    // the null password, the null member list, empty names inside a list, and names starting with
    // + or -, for which glibc leaves the id field empty. The ids of different lengths exercise the
    // conversion of numbers to digits.
    const struct group cases[] = {
        {staff, pw, 50, members},
        {staff, pw, 0, none},
        {staff, nullptr, 4294967295u, with_empty},
        {staff, empty, 7, nullptr},
        {plus, pw, 50, members},
        {minus, empty, 1, none},
        {colon, pw, 1, none},
        {newline, pw, 1, none},
        {staff, colon, 1, none},
        {staff, newline, 1, none},
        {staff, pw, 1, bad_colon},
        {staff, pw, 1, bad_comma},
        {staff, pw, 1, bad_newline},
        {staff, comma, 1, members},  // a comma in the password is allowed
        // Ids of every length.
        {staff, pw, 9, none},
        {staff, pw, 10, none},
        {staff, pw, 99, none},
        {staff, pw, 100, none},
        {staff, pw, 1001, none},
        {staff, pw, 65534, none},
        {staff, pw, 1000000, none},
        {staff, pw, 123456789, none},
    };
    for (const struct group& g : cases) {
        // Two separate streams for each case, so that the texts can be compared and nothing
        // carries over from the case before.
        memory_stream ours, systems;
        int our_result = grp_write_record(&g, ours.stream);
        int system_result = putgrent(&g, systems.stream);
        // The password can be null and a null pointer must not be appended to a string, hence the
        // substitute. The name is used as it is, so a case with a null name cannot go into the
        // table.
        std::string what = std::string("group ") + g.gr_name + " password " + (g.gr_passwd ? g.gr_passwd : "(none)");
        // Anything but -1 from the system writer counts as success, for which grp_write_record has
        // to return 0.
        EXPECT_EQ(our_result, system_result == -1 ? -1 : 0) << what;
        EXPECT_EQ(ours.text(), systems.text()) << what;
    }
    memory_stream out;
    EXPECT_EQ(grp_write_record(nullptr, out.stream), -1);
    struct group g{staff, pw, 1, members};
    EXPECT_EQ(grp_write_record(&g, nullptr), -1);
    // Tested apart from the table, whose failure message needs a name.
    struct group no_name{nullptr, pw, 1, members};
    EXPECT_EQ(grp_write_record(&no_name, out.stream), -1);
}

// This program's reader joins a line that ends in a backslash to the next
// one; the system's writer does not know that, so both writers end such a
// line with a backslash-newline pair, which the reader joins away.
TEST(RecordWriters, ALineEndingInABackslashGetsAPairTheReaderJoinsAway) {
    char staff[] = "staff", pw[] = "pw", slash[] = "a\\";
    char* members[] = {slash, nullptr};
    char* none[] = {nullptr};
    memory_stream out;
    struct group g{staff, pw, 5, members};
    EXPECT_EQ(grp_write_record(&g, out.stream), 0);
    gshadow_entry s{staff, pw, none, members};
    EXPECT_EQ(gs_write_record(&s, out.stream), 0);
    EXPECT_EQ(out.text(), "staff:pw:5:a\\\\\n\nstaff:pw::a\\\\\n\n");
    std::string text = out.text();
    fx_input input{text.data(), text.size(), 0};
    std::string_view line;
    ASSERT_TRUE(fx_gets(&input, &line));
    EXPECT_EQ(line, "staff:pw:5:a\\\n");
    ASSERT_TRUE(fx_gets(&input, &line));
    EXPECT_EQ(line, "staff:pw::a\\\n");
    EXPECT_FALSE(fx_gets(&input, &line));
}

// A field that would break the shadow line apart is refused as the group
// writer refuses it: -1 with EINVAL, and nothing written.
TEST(RecordWriters, ShadowLinesRefuseWhatTheGroupWriterRefuses) {
    char staff[] = "staff", pw[] = "pw", alice[] = "alice", colon[] = "a:b", newline[] = "a\nb", comma[] = "a,b";
    char* fine[] = {alice, nullptr};
    // The bad name stands second here, so a check that looked at the first name alone would let
    // this list through.
    char* with_colon[] = {alice, colon, nullptr};
    char* with_comma[] = {comma, nullptr};
    char* with_newline[] = {newline, nullptr};
    // Each record has a single bad field, so every refusal can be put down to that field. Colon
    // and newline are tried in each position, the comma in the two lists, where it separates
    // names.
    const gshadow_entry refused[] = {
        {colon, pw, fine, fine},       {newline, pw, fine, fine},       {staff, colon, fine, fine},
        {staff, newline, fine, fine},  {staff, pw, with_colon, fine},   {staff, pw, fine, with_colon},
        {staff, pw, with_comma, fine}, {staff, pw, fine, with_comma},   {staff, pw, with_newline, fine},
        {staff, pw, fine, with_newline}, {nullptr, pw, fine, fine},
    };
    for (const gshadow_entry& s : refused) {
        // The label takes the first admin and the last member, which needs lists that are not
        // empty; a new case with an empty list would break it.
        SCOPED_TRACE(std::string(s.name ? s.name : "(no name)") + ":" + s.passwd + ":" + list_of(s.admins)[0] +
                     ":" + list_of(s.members).back());
        memory_stream out;
        // Cleared for every case, or an EINVAL left by the previous refusal would satisfy the
        // check below.
        errno = 0;
        EXPECT_EQ(gs_write_record(&s, out.stream), -1);
        EXPECT_EQ(errno, EINVAL);
        // Nothing may come out even when the bad field is the last one, so the fields have to be
        // checked before the first byte is written; a check made while writing would leave
        // "staff:pw:alice:" behind.
        EXPECT_EQ(out.text(), "");
    }
    // The same field in a group record: the same answer.
    struct group g{staff, colon, 1, fine};
    memory_stream out;
    errno = 0;
    EXPECT_EQ(grp_write_record(&g, out.stream), -1);
    EXPECT_EQ(errno, EINVAL);
    // A comma in the password is no separator of either line.
    gshadow_entry comma_password{staff, comma, fine, fine};
    EXPECT_EQ(gs_write_record(&comma_password, out.stream), 0);
    EXPECT_EQ(out.text(), "staff:a,b:alice:alice\n");
}

TEST(RecordWriters, ReportAFailedWrite) {
    // Every write to this device fails with ENOSPC, which stands in for a full disk without
    // filling one.
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer the failure is seen by the writing call itself. With one, the short text
    // would be accepted and the error would surface only at a flush or at fclose. The mode has to
    // be set before the first write.
    setvbuf(full, nullptr, _IONBF, 0);
    char name[] = "staff", pw[] = "pw";
    char* none[] = {nullptr};
    gshadow_entry s{name, pw, none, none};
    struct group g{name, pw, 1, none};
    EXPECT_EQ(gs_write_record(&s, full), -1);
    EXPECT_EQ(grp_write_record(&g, full), -1);
    EXPECT_EQ(fx_puts("text", full), EOF);
    EXPECT_EQ(fx_puts("", full), 0);  // nothing to write, nothing to fail
    fclose(full);
}

TEST(RecordCopies, AreDeepAndIndependentOfTheOriginal) {
    // The doubled comma gives an empty member in the middle, which the copy must keep instead of
    // ending the list there.
    const struct group* parsed = grp_parse_line("staff:pw:50:alice,,bob");
    ASSERT_NE(parsed, nullptr);
    auto* copy = static_cast<struct group*>(grp_clone(parsed));
    ASSERT_NE(copy, nullptr);
    grp_parse_line("other:zz:1:x,y,z,w");  // overwrites the parser's storage
    EXPECT_STREQ(grp_name_of(copy), "staff");
    EXPECT_STREQ(copy->gr_passwd, "pw");
    EXPECT_EQ(copy->gr_gid, 50u);
    EXPECT_EQ(list_of(copy->gr_mem), (names{"alice", "", "bob"}));
    // The copy belongs to the caller and is given back through the destroy function of its own
    // record type.
    grp_destroy(copy);

    const gshadow_entry* s = gs_parse_line("staff:pw:root:alice");
    ASSERT_NE(s, nullptr);
    auto* scopy = static_cast<gshadow_entry*>(gs_clone(s));
    // Reuses the parser's storage, so that a copy which still shared text or lists with the
    // original would now show x, y, z or w.
    gs_parse_line("x:y:z:w");
    EXPECT_STREQ(gs_name_of(scopy), "staff");
    EXPECT_EQ(list_of(scopy->admins), names{"root"});
    EXPECT_EQ(list_of(scopy->members), names{"alice"});
    gs_destroy(scopy);
}

// Every logical line of the bytes, as the databases read them.
names logical_lines(std::string bytes) {
    // The bytes come in by value, so the reader has a writable buffer of its own and the caller's
    // string stays as it was. Each view is copied into a string before the next call, because the
    // reader may reuse what it points to.
    fx_input input{bytes.data(), bytes.size(), 0};
    names out;
    std::string_view line;
    while (fx_gets(&input, &line)) out.emplace_back(line);
    return out;
}

TEST(LineReader, JoinsContinuationsAndKeepsEveryByte) {
    // Built with a length, since the literal alone would end at the NUL byte.
    const std::string nul_line("a\0b\n", 4);
    // A backslash right before a newline vanishes together with it, and the next line is joined
    // on: "a", "b" and "c" continued this way make one line. Any other backslash stays, and of two
    // before a newline just the second goes. A line keeps its newline, and a last line without one
    // is returned as it stands. If joining leaves nothing at the end of the input, no line is
    // returned, not an empty one.
    struct {
        std::string bytes;
        names lines;
    } cases[] = {
        {"", {}},
        {"a\nb\n", {"a\n", "b\n"}},
        {"last", {"last"}},
        {"\n\n", {"\n", "\n"}},
        {"staff:x:50:alice,\\\nbob\nnext\n", {"staff:x:50:alice,bob\n", "next\n"}},
        {"a\\\nb\\\nc\n", {"abc\n"}},
        {"end\\\n", {"end"}},
        // Nothing is left of a backslash and newline that end the input,
        // one pair or several.
        {"a:x:1:\n\\\n", {"a:x:1:\n"}},
        {"a:x:1:\n\\\n\\\n", {"a:x:1:\n"}},
        {"\\\n", {}},
        {"\\\n\n", {"\n"}},
        {"a\\ b\n", {"a\\ b\n"}},
        {"a\\\\\nb\n", {"a\\b\n"}},
        {nul_line + "x\n", {nul_line, "x\n"}},
        {std::string(100000, 'z') + "\n", {std::string(100000, 'z') + "\n"}},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 bytes because one case is a line of 100000.
        SCOPED_TRACE(c.bytes.substr(0, 40));
        EXPECT_EQ(logical_lines(c.bytes), c.lines);
    }
}

TEST(LineReader, ReadsTheSameFromAStream) {
    support::temp_dir dir;
    // The first input has a continuation, a NUL byte, a line of 70000 bytes and an end without
    // newline; the second ends in bare continuations. The length 18 covers the text up to the
    // newline after "byte", NUL included.
    for (const std::string& bytes :
         {std::string("one\\\ntwo\nnul\0byte\n", 18) + std::string(70000, 'q') + "\nlast",
          std::string("a:x:1:\n\\\n\\\n")}) {
        SCOPED_TRACE(bytes.substr(0, 20));
        support::write_file(dir / "f", bytes);
        FILE* stream = fopen((dir / "f").c_str(), "r");
        ASSERT_NE(stream, nullptr);
        char* buffer = nullptr;
        size_t capacity = 0;
        names got;
        // The returned length is what counts, as the line with the NUL byte would look shorter to
        // strlen; a negative value ends the loop. Buffer and capacity are handed back on each call
        // so that the storage can be reused, and it is freed once at the end.
        for (long n; (n = fx_gets_stream(&buffer, &capacity, stream)) >= 0;)
            got.emplace_back(buffer, static_cast<size_t>(n));
        fclose(stream);
        free(buffer);
        // The in-memory reader supplies the expected lines, so the two readers are held to the
        // same rules.
        EXPECT_EQ(got, logical_lines(bytes));
    }
}

// The sequential reader works on the system's shadow group file itself.
TEST(GshadowReader, FindsRecordsAndStopsAtTheFirstMalformedLine) {
    // Root is needed to mount the empty /etc that hides the real one.
    REQUIRE_ROOT();
    support::mount_sandbox sandbox;
    sandbox.tmpfs("/etc");
    // Closes a stream that an earlier call may have left open, which would go on reading the old
    // file.
    gs_close_stream();
    support::write_file("/etc/gshadow", "a:pa::\nb:pb:x:y,\\\nz\nbroken\nc:pc::\n", 0600);
    const gshadow_entry* b = gs_find("b");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->passwd, "pb");
    EXPECT_EQ(list_of(b->members), (names{"y", "z"}));
    // The scan goes on from where gs_find stopped, right behind b, so the next line is the
    // malformed one.
    EXPECT_EQ(gs_read_next(), nullptr);  // "broken" ends the scan
    // The record of c is well formed but lies behind the malformed line, which no search gets
    // past.
    EXPECT_EQ(gs_find("c"), nullptr);
    ASSERT_NE(gs_find("a"), nullptr);  // a new search starts from the top
    gs_close_stream();
    unlink("/etc/gshadow");
    // With the stream closed and the file gone there is nothing to open, and the search answers
    // null.
    EXPECT_EQ(gs_find("a"), nullptr);
    EXPECT_EQ(gs_read_from(nullptr), nullptr);
}

}  // namespace
