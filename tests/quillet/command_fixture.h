// The quillet binary as an administrator meets it: run inside a private
// mount namespace with a tmpfs over /etc that holds the test's fixtures.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/mount_sandbox.h"
#include "support/process.h"

namespace quillet_command {

inline constexpr uid_t nobody = 65534;

class Command : public ::testing::Test {
protected:
    std::optional<support::mount_sandbox> sandbox;

    // Root only: the sandbox needs it.  etc_options are the tmpfs options.
    void enter(const std::string& etc_options = "mode=0755") {
        sandbox.emplace();
        sandbox->tmpfs("/etc", etc_options);
    }
    void SetUp() override {
        REQUIRE_ROOT();
        enter();
    }

    struct outcome {
        support::run_result result;
        std::chrono::milliseconds elapsed;
    };

    // Runs the binary with argv[0] given (as the program's messages show
    // it), optionally as another user (from a copy that user can reach).
    outcome run(const std::vector<std::string>& args = {}, const std::string& argv0 = "quillet",
                std::optional<uid_t> as_user = std::nullopt) {
        support::run_spec spec;
        spec.path = support::program_path("quillet");
        spec.argv = {argv0};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.timeout = std::chrono::seconds(60);
        std::optional<support::program_copy> reachable;
        if (as_user) {
            reachable.emplace(spec.path);
            spec.path = reachable->path;
            spec.groups = std::vector<gid_t>{};
            spec.rgid = spec.egid = *as_user;
            spec.ruid = spec.euid = *as_user;
        }
        auto start = std::chrono::steady_clock::now();
        auto result = support::run(spec);
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return {result, elapsed};
    }

    // The names in /etc, sorted.
    static std::vector<std::string> etc_names();

    // "<argv0>: <text>\n"
    static std::string message(const std::string& text, const std::string& argv0 = "quillet") {
        return argv0 + ": " + text + "\n";
    }
};

// The lock file of a process that holds the database: its id and a zero
// byte.
inline std::string lock_naming(pid_t pid) { return std::to_string(pid) + std::string(1, '\0'); }

}  // namespace quillet_command
