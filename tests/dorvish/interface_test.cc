// Choosing the interface towards a server, reading its hardware address, and
// the report lines of those steps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dorvish/interface.h"
#include "dorvish/report.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

in_addr_t address(const char* text) { return inet_addr(text); }

// Points into the caller's variable and copies nothing, so the address must be a named local that
// outlives every use of the pointer.
const uint8_t* bytes(const in_addr_t& a) { return reinterpret_cast<const uint8_t*>(&a); }

ifreq record(const char* name, const char* ipv4) {
    ifreq r;
    std::memset(&r, 0, sizeof r);
    // At most size - 1 characters are copied over the zeroed record, so the name stays terminated
    // even when it is cut.
    std::strncpy(r.ifr_name, name, sizeof r.ifr_name - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address(ipv4);
    std::memcpy(&r.ifr_addr, &sin, sizeof sin);
    return r;
}

TEST(CountPrefixBits, CountsLeadingBitsInCommon) {
    struct row {
        const char *a, *b;
        int bits;
    } rows[] = {
        {"10.1.2.3", "127.0.0.1", 1},   {"10.1.2.3", "10.1.0.5", 22},   {"192.168.1.1", "127.0.0.1", 0},
        {"10.200.0.1", "10.1.0.5", 8},  {"10.0.0.1", "11.0.0.1", 7},     {"1.2.3.4", "1.2.3.4", 32},
        {"1.2.3.4", "1.2.3.5", 31},     {"255.255.255.255", "0.0.0.0", 0}, {"128.0.0.0", "255.0.0.0", 1},
    };
    for (const auto& r : rows) {
        in_addr_t a = address(r.a), b = address(r.b);
        EXPECT_EQ(dorvish::count_prefix_bits(bytes(a), bytes(b)), r.bits) << r.a << " " << r.b;
        // The order of the two addresses must not change the count.
        EXPECT_EQ(dorvish::count_prefix_bits(bytes(b), bytes(a)), r.bits) << r.b << " " << r.a;
    }
}

TEST(ChooseInterface, LongestSharedPrefixOfAtLeastEightBitsWins) {
    struct row {
        std::vector<ifreq> list;
        const char* target;
        const char* chosen;  // null: none
    } rows[] = {
        {{record("lo", "127.0.0.1"), record("eth0", "10.1.0.5")}, "10.1.2.3", "eth0"},
        {{record("lo", "127.0.0.1")}, "192.168.1.1", nullptr},
        {{record("lo", "127.0.0.1"), record("eth0", "10.1.0.5")}, "10.200.0.1", "eth0"},
        {{record("eth0", "11.0.0.1")}, "10.0.0.1", nullptr},
        {{record("eth0", "10.1.0.5"), record("eth1", "10.1.0.9")}, "10.1.0.7", "eth0"},
        {{record("eth0", "10.0.0.5"), record("eth1", "10.1.0.9")}, "10.1.0.7", "eth1"},
        {{}, "10.1.0.7", nullptr},
    };
    for (const auto& r : rows) {
        in_addr_t target = address(r.target);
        const ifreq* got = dorvish::choose_interface(r.list, bytes(target));
        if (!r.chosen)
            EXPECT_EQ(got, nullptr) << r.target;
        else
            EXPECT_STREQ(got ? got->ifr_name : "(none)", r.chosen) << r.target;
    }
}

TEST(ChooseInterface, NullTargetHasNoInterface) { EXPECT_EQ(dorvish::match_interface(-1, nullptr), nullptr); }

// Standard error of a call, through a temporary file.
std::string stderr_of(const std::function<void()>& call) {
    support::temp_dir dir;
    // Flushed before descriptor 2 moves, so that text still buffered goes to the real standard
    // error and not into the captured file.
    fflush(stderr);
    int saved = dup(2);
    int fd = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    call();
    // The call's output has to leave the buffer while descriptor 2 still names the file; after the
    // next dup2() it would miss the capture.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return support::read_file(dir / "err").value_or("");
}

// Levels outside the named range, negative ones included, print as "level(?)".
TEST(EmitReport, WritesProgramLevelAndMessage) {
    struct row {
        int level;
        std::string line;
    } rows[] = {
        {0, "dorvish: emerg(0):  x 1\n"}, {2, "dorvish: crit(2):   x 1\n"},  {3, "dorvish: error(3):  x 1\n"},
        {4, "dorvish: warn(4):   x 1\n"}, {7, "dorvish: debug(7):  x 1\n"}, {8, "dorvish: level(?):  x 1\n"},
        {9, "dorvish: level(?):  x 1\n"}, {-1, "dorvish: level(?):  x 1\n"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(stderr_of([&] { dorvish::emit_report(r.level, "x %d", 1); }), r.line) << r.level;
    // Equal width keeps the messages in one column: "crit(2):" carries two padding blanks where
    // "emerg(0):" carries one, and a separating blank follows either.
    for (const char* name : dorvish::report_level_names) EXPECT_EQ(std::strlen(name), 10u) << name;
}

TEST(EmitReport, LongMessageIsCutToTheBuffer) {
    std::string long_text(300, 'y');
    std::string line = stderr_of([&] { dorvish::emit_report(3, "%s", long_text.c_str()); });
    // The limit of 127 characters applies to the message alone; the prefix and the final newline
    // come out whole.
    EXPECT_EQ(line, "dorvish: error(3):  " + std::string(127, 'y') + "\n");
}

TEST(GetEther, UnknownInterfaceIsReported) {
    uint8_t mac[6] = {};
    int result = 0;
    std::string err = stderr_of([&] { result = dorvish::getether("no-such-if0", mac); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "dorvish: error(3):  getether: ioctl SIOCGIFHWADDR failed\n");
}

TEST(MatchInterface, FailedListRequestIsReported) {
    in_addr_t target = address("10.1.2.3");
    const ifreq* chosen = reinterpret_cast<const ifreq*>(&target);  // anything but null
    // Descriptor -1 makes the ioctl fail whatever interfaces the host has.
    std::string err = stderr_of([&] { chosen = dorvish::match_interface(-1, bytes(target)); });
    EXPECT_EQ(chosen, nullptr);
    EXPECT_EQ(err, "dorvish: error(3):  ioctl SIOCGIFCONF\n");
}

TEST(GetEther, SocketFailureIsReported) {
    // Without room for another descriptor, the socket cannot be opened; the
    // child reports on the file it was given as standard error.
    support::temp_dir dir;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        rlimit none{0, 0};
        // Lowered only after the file is in place as descriptor 2: the limit stops new descriptors
        // but leaves open ones usable. It binds the child alone.
        setrlimit(RLIMIT_NOFILE, &none);
        uint8_t mac[6];
        // _exit() ends the child without running destructors or exit handlers, so the test
        // framework and the temporary directory are left to the parent.
        _exit(dorvish::getether("lo", mac) == -1 ? 0 : 1);
    }
    // -1 does not decode as a normal exit, so a failing waitpid() cannot pass for success.
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(support::read_file(dir / "err").value_or(""), "dorvish: error(3):  getether: socket(INET,DGRAM) failed\n");
}

// match_interface keeps the list it reads for the life of the process, so each
// look-up runs in a child of its own, inside the namespace; the child writes
// "name mac" or "none".
std::string look_up_in(const support::netns& ns, const char* target) {
    support::temp_dir dir;
    pid_t pid = fork();
    if (pid == 0) {
        std::string answer = "none";
        // Must come before socket(): a socket belongs to the namespace that was current when it
        // was created. getether() runs in the same child and so sees the same interfaces.
        if (setns(ns.fd, CLONE_NEWNET) == 0) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            in_addr_t t = address(target);
            if (const ifreq* chosen = dorvish::match_interface(fd, bytes(t))) {
                uint8_t mac[6];
                char text[64];
                if (dorvish::getether(chosen->ifr_name, mac) == 0)
                    snprintf(text, sizeof text, "%s %02x:%02x:%02x:%02x:%02x:%02x", chosen->ifr_name, mac[0], mac[1],
                             mac[2], mac[3], mac[4], mac[5]);
                else
                    snprintf(text, sizeof text, "%s ?", chosen->ifr_name);
                answer = text;
            }
        }
        support::write_file(dir / "answer", answer);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status is not looked at; a child that died before writing its answer shows up as
    // the missing file.
    return support::read_file(dir / "answer").value_or("(child failed)");
}

TEST(MatchInterface, ChoosesAmongTheHostsInterfacesAndReadsItsAddress) {
    REQUIRE_ROOT();
    support::netns ns("ifm");
    // veth pairs stand in for network cards; the peers have no address.
    ASSERT_EQ(ns.exec("ip link add d0 address 02:00:00:00:00:d0 type veth peer name p0"), 0);
    ASSERT_EQ(ns.exec("ip link add d1 address 02:00:00:00:00:d1 type veth peer name p1"), 0);
    ASSERT_EQ(ns.exec("sh -c 'ip addr add 10.1.0.5/16 dev d0 && ip addr add 10.1.2.9/24 dev d1 && "
                      "ip link set d0 up && ip link set d1 up'"),
              0);
    EXPECT_EQ(look_up_in(ns, "10.1.2.3"), "d1 02:00:00:00:00:d1");
    // A tie: 7 (00000111) differs from both 0 and 2 (00000010) at the sixth bit of the third
    // octet, so d0 and d1 share 21 bits each and the earlier record is kept. The netmasks play no
    // part.
    EXPECT_EQ(look_up_in(ns, "10.1.7.7"), "d0 02:00:00:00:00:d0");
    // Both interfaces share exactly 8 bits, the least that counts, and again the first one stays.
    EXPECT_EQ(look_up_in(ns, "10.200.0.1"), "d0 02:00:00:00:00:d0");
    EXPECT_EQ(look_up_in(ns, "192.168.1.1"), "none");
}

TEST(MatchInterface, OnlyTheFirstTenRecordsTakePart) {
    REQUIRE_ROOT();
    support::netns ns("ifx");
    // lo comes first; nine interfaces fill the list, and the eleventh record,
    // the best match, lies beyond it.
    std::string setup;
    for (int i = 1; i <= 10; ++i) {
        std::string name = "d" + std::to_string(i);
        setup += "ip link add " + name + " type veth peer name p" + std::to_string(i) + " && ip addr add 10.9." + std::to_string(i) + ".1/24 dev " + name +
                 " && ip link set " + name + " up && ";
    }
    // Each round leaves a trailing "&&", which the closing "true" completes.
    ASSERT_EQ(ns.exec("sh -c '" + setup + "true'"), 0);
    // The blank in the compared prefix ends the name, so "d1" could not pass for "d10".
    EXPECT_EQ(look_up_in(ns, "10.9.9.7").substr(0, 3), "d9 ");
    // 10.9.10.7 would match d10 by 24 bits; of the first ten, d8 shares 22.
    EXPECT_EQ(look_up_in(ns, "10.9.10.7").substr(0, 3), "d8 ");
}

}  // namespace
