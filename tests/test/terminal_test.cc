// "-t" with descriptors on a pseudo-terminal and off one.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test/run_test.h"

namespace {

struct pseudo_terminal {
    int master = -1;
    std::string slave_name;
    pseudo_terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char* name = ptsname(master);
        if (name) slave_name = name;
    }
    ~pseudo_terminal() {
        if (master >= 0) close(master);
    }
    bool ok() const { return !slave_name.empty(); }
};

// The child opens the terminal's slave side on each listed descriptor (the
// runner closes every descriptor above 2 before it hands over).
std::function<bool()> slave_on(const std::string& slave, std::vector<int> fds) {
    return [slave, fds] {
        for (int fd : fds) {
            int opened = open(slave.c_str(), O_RDWR | O_NOCTTY);
            if (opened < 0 || dup2(opened, fd) < 0) return false;
            if (opened != fd) close(opened);
        }
        return true;
    };
}

struct row {
    std::vector<std::string> args;
    std::vector<int> on_terminal;
    int status;
};

TEST(TerminalTest, DescriptorsOnAndOffAPseudoTerminal) {
    pseudo_terminal pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    const std::vector<row> rows = {
        // Without a number "-t" asks about standard output.
        {{"-t", "x"}, {1}, 0},
        {{"-t", "x"}, {}, 1},
        {{"-t", "0"}, {0}, 0},
        {{"-t", "0"}, {1}, 1},
        {{"-t", " 0\t"}, {0}, 0},
        {{"-t", "1"}, {1}, 0},
        {{"-t", "+7"}, {7}, 0},
        {{"-t", "7"}, {}, 1},          // closed
        {{"-t", "-1"}, {0, 1}, 1},     // never a descriptor
        {{"-t", "4294967296"}, {0}, 0},  // wraps to 0
        {{"-t", "2"}, {0, 1}, 1},      // stderr is the runner's pipe
        {{"!", "-t", "0"}, {0}, 1},
        // In the grammar the number is consumed, a word is left for the next rule.
        {{"-t", "0", "-a", "-t", "1"}, {0, 1}, 0},
        {{"-t", "0", "-a", "-t", "1"}, {0}, 1},
        {{"-t", "-a", "-t", "0"}, {0, 1}, 0},
        {{"-t", "-o", "-t", "0"}, {}, 1},
        {{"-t", "-o", "x", "-a", "-t"}, {1}, 0},
        {{"-t", "-o", "x", "-a", "-t"}, {}, 1},
    };
    for (const row& r : rows) {
        support::run_spec spec = test_program::spec("test", r.args);
        spec.in_child = slave_on(pty.slave_name, r.on_terminal);
        support::run_result got = support::run(spec);
        std::string shown;
        for (const std::string& a : r.args) shown += " '" + a + "'";
        EXPECT_EQ(got.status, r.status) << "test" << shown << " with " << r.on_terminal.size()
                                        << " descriptors on the terminal\n" << support::describe(got);
        EXPECT_EQ(got.err, "") << shown;
    }
}

}  // namespace
