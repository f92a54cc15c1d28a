// The two builds of the daemon that the tests run: the program as the build
// configured it (build/bin/rallon), and the same sources built with short
// timers (tests/rallon/CMakeLists.txt) for the tests that wait on them.
#pragma once

#include <chrono>
#include <string>

#include "rallon/config.h"
#include "support/process.h"

namespace rtest {

struct daemon_build {
    std::string program;
    std::chrono::seconds idle_tick, invite_lifetime, idle_limit;
};

inline daemon_build configured_build() {
    return {support::program_path("rallon"), std::chrono::seconds(rallon::IDLE_TICK),
            std::chrono::seconds(rallon::INVITE_LIFETIME), std::chrono::seconds(rallon::IDLE_LIMIT)};
}

inline daemon_build short_timers_build() {
    return {RALLON_SHORT_TIMERS_PROGRAM, std::chrono::seconds(RALLON_SHORT_IDLE_TICK),
            std::chrono::seconds(RALLON_SHORT_INVITE_LIFETIME), std::chrono::seconds(RALLON_SHORT_IDLE_LIMIT)};
}

}  // namespace rtest
