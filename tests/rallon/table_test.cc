// The invitation table as clients meet it: LEAVE_INVITE, LOOK_UP and DELETE
// through the daemon, replies byte for byte.
#include <gtest/gtest.h>

#include "rallon/harness.h"

namespace {

using namespace rallon;
using rtest::bytes;

// Spells the id high byte first in the spacing of rtest::hex, so it can be joined between literal
// parts of a reply: 1 gives "00 00 00 01 ". Those twelve characters and the NUL fit in s.
std::string id_hex(std::uint32_t id) {
    char s[16];
    snprintf(s, sizeof s, "%02x %02x %02x %02x ", id >> 24, id >> 16 & 255, id >> 8 & 255, id & 255);
    return s;
}

TEST(RallonTableProtocol, InvitationIsStoredOnceFoundCrossedAndDeleted) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start();
    // A client that writes its family in the machine's order (02 00) still
    // gets 00 02 back; port, address and filler come back as sent.
    bytes leave = rtest::make_request({.type = LEAVE_INVITE, .talk_host = "127.0.0.1", .talk_port = 0x2345,
                                       .talk_family_wire = 0x0200, .pid = 77, .l_user = "bob",
                                       .r_user = "alice", .filler = "fill-me!"});
    // A reply is 24 bytes: version, type, answer, a zero, the id in bytes 4 to 7, then family,
    // port, address and filler. Storing returns only the id, here 1, the first a fresh daemon
    // gives out; the rest stays zero.
    auto first = s.exchange(leave);
    ASSERT_TRUE(first);
    EXPECT_EQ(rtest::hex(first->raw),
              "01 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    auto again = s.exchange(leave);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), 1u) << "the same invitation keeps its id";

    // The callee asks with the names swapped: what bob left for alice answers alice's search for
    // bob. The pids, 5 here and 77 in the entry, need not agree.
    auto found = s.exchange(rtest::make_request({.type = LOOK_UP, .pid = 5, .l_user = "alice", .r_user = "bob"}));
    ASSERT_TRUE(found);
    EXPECT_EQ(rtest::hex(found->raw),
              "01 01 00 00 " + id_hex(1) + "00 02 23 45 7f 00 00 01 66 69 6c 6c 2d 6d 65 21 ");

    // Names in the order they were stored do not match: the third byte is 01, NOT_HERE, and id and
    // address are zero.
    auto uncrossed = s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "bob", .r_user = "alice"}));
    ASSERT_TRUE(uncrossed);
    EXPECT_EQ(rtest::hex(uncrossed->raw), "01 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");

    // The id alone selects what DELETE removes; the names play no part.
    auto gone = s.exchange(rtest::make_request({.type = DELETE, .id = 1, .l_user = "x", .r_user = "y"}));
    ASSERT_TRUE(gone);
    EXPECT_EQ(rtest::hex(gone->raw), "01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    auto twice = s.exchange(rtest::make_request({.type = DELETE, .id = 1}));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->answer(), NOT_HERE);
    // The search that succeeded earlier must now miss, which shows that the entry itself is gone.
    auto after = s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "alice", .r_user = "bob"}));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->answer(), NOT_HERE);
}

TEST(RallonTableProtocol, TwoCallerProcessesLeaveTwoInvitationsAndTheNewerIsFound) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start();
    // Both requests use the same default names and differ only in pid and port, so the second must
    // get an id of its own, not the first one's.
    auto a = s.exchange(rtest::make_request({.type = LEAVE_INVITE, .talk_port = 1111, .pid = 1}));
    auto b = s.exchange(rtest::make_request({.type = LEAVE_INVITE, .talk_port = 2222, .pid = 2}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id(), 1u);
    EXPECT_EQ(b->id(), 2u);
    auto found = s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "alice", .r_user = "bob"}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id(), 2u);
    // The port is sent high byte first: 08 and ae give 2048 + 174 = 2222, the second invitation's.
    EXPECT_EQ(found->raw[10] << 8 | found->raw[11], 2222);
}

TEST(RallonTableProtocol, FullNameFieldsAreCutToElevenCharacters) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start();
    // Twelve bytes and no NUL: the twelfth byte is dropped.
    ASSERT_TRUE(s.exchange(rtest::make_request({.type = LEAVE_INVITE, .l_user = "abcdefghijkl", .r_user = "alice"})));
    // Eleven characters are asked for; the search would miss if the stored name still ended in
    // "l".
    auto found = s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "alice", .r_user = "abcdefghijk"}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->answer(), SUCCESS);
}

TEST(RallonTableProtocol, ClientsOnAnotherHostLookUpAndDelete) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start();
    ASSERT_TRUE(s.exchange(rtest::make_request({.type = LEAVE_INVITE, .talk_host = rtest::ALPHA, .talk_port = 3333,
                                                .l_user = "bob", .r_user = "carol"})));
    int remote = s.client_on_beta();
    auto found = s.exchange(remote, rtest::make_request({.type = LOOK_UP, .l_user = "carol", .r_user = "bob"}));
    ASSERT_TRUE(found);
    // The address is the one given in the invitation, not the asking client's. Port 3333 is 0d 05,
    // 13 * 256 + 5.
    EXPECT_EQ(rtest::hex(found->raw), "01 01 00 00 00 00 00 01 00 02 0d 05 0a 4d 00 01 00 00 00 00 00 00 00 00 ");
    auto deleted = s.exchange(remote, rtest::make_request({.type = DELETE, .id = 1}));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->answer(), SUCCESS);
}

}  // namespace
