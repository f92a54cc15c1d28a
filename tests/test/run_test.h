// Runs build/bin/test under a chosen argv[0] in the C locale, so that every
// expected byte below is the untranslated text.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace test_program {

inline support::run_spec spec(const std::string& argv0, const std::vector<std::string>& args) {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run_spec{
        .path = support::program_path("test"),
        .argv = argv,
        .env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"},
        .stdin_null = true,
    };
}

inline support::run_result run(const std::string& argv0, const std::vector<std::string>& args) {
    return support::run(spec(argv0, args));
}

// The full help text the program prints for the name it was invoked under.
std::string help_text(const std::string& name);

}  // namespace test_program
