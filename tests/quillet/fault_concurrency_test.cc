// Twenty conversions started at once on the same files.  The lock files
// must let exactly one of them convert; the others find the conversion done
// or report a lock or open failure that fits, and the files end exactly as one
// clean run leaves them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillet/fault_fixture.h"
#include "support/files.h"
#include "support/mount_sandbox.h"
#include "support/process.h"

namespace {

constexpr int runs = 20;
// Large enough that a conversion takes a while and the runs overlap.
constexpr int groups = 20000;

// Starts the runs together, waits for all of them and checks what each said.
void run_together_and_check(const quillet_faults::databases& db, const std::string& context) {
    // Every run a waiting superuser makes polls the lock for up to 14 seconds.
    const auto limit = std::chrono::seconds(90);
    std::vector<support::background> started;
    for (int i = 0; i < runs; ++i) started.push_back(support::start(quillet_faults::quillet_spec()));
    std::map<std::string, int> said;
    int converted_or_done = 0;
    for (support::background& run : started) {
        std::optional<support::run_result> r = run.wait_exit(limit);
        ASSERT_TRUE(r.has_value()) << context << ": a run did not end within " << limit.count() << " s";
        EXPECT_EQ(r->out, "") << context;
        ++said["status " + std::to_string(r->status) + " " + r->err];
        if (r->status == 0 && r->err.empty()) {
            ++converted_or_done;
            continue;
        }
        // Started before the conversion was done, and its turn came after it.
        bool fits = (r->status == 1 && r->err == quillet_faults::message("can't open shadow group file")) ||
                    (r->status == 5 && r->err == quillet_faults::message("can't lock group file")) ||
                    (r->status == 5 && r->err == quillet_faults::message("can't lock shadow group file"));
        EXPECT_TRUE(fits) << context << ": a run that found another one converting: " << support::describe(*r);
    }
    std::string summary;
    for (const auto& [text, count] : said) summary += std::to_string(count) + "x " + text + "; ";
    ::testing::Test::RecordProperty("outcomes", summary);
    printf("%s: %s\n", context.c_str(), summary.c_str());
    EXPECT_GE(converted_or_done, 1) << context << ": nobody converted: " << summary;
    quillet_faults::expect_completes(db, context);
}

// Each test runs the conversions in a tmpfs over /etc, on databases large
// enough that the runs overlap.
class Concurrent : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT();
        sandbox.emplace();
        sandbox->tmpfs("/etc");
    }

    std::optional<support::mount_sandbox> sandbox;
    const quillet_faults::databases db = quillet_faults::generated_databases(groups);
};

TEST_F(Concurrent, TwentyRunsConvertOnce) {
    quillet_faults::install(db);
    run_together_and_check(db, "twenty runs");
}

// Users other than the superuser try each lock once: most runs fail to lock,
// and still exactly one converts.
TEST_F(Concurrent, TwentyRunsOfAUserConvertOnce) {
    quillet_faults::running_as user(4242, 4242);
    quillet_faults::install(db);
    run_together_and_check(db, "twenty runs of a user");
}

// A crashed run left its lock files behind; every run finds the owner dead
// and breaks them, and still only one may convert.
TEST_F(Concurrent, TwentyRunsOverStaleLocksConvertOnce) {
    quillet_faults::install(db);
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    std::string owner = std::to_string(dead) + std::string(1, '\0');
    support::write_file("/etc/group.lock", owner, 0600);
    support::write_file("/etc/gshadow.lock", owner, 0600);
    run_together_and_check(db, "twenty runs over stale locks");
}

}  // namespace
