// libFuzzer target: arbitrary argument vectors through the whole command,
// with the exit turned into a jump back here.  The first byte picks the
// name ("test" or "["); the rest is split at NUL bytes into arguments.
#include <getopt.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test/command.h"
#include "test/evaluate.h"
#include "test/report.h"

namespace {

std::jmp_buf escape;

void leave(int) { std::longjmp(escape, 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (size == 0) return 0;
    std::vector<std::string> args{data[0] & 1 ? "[" : "test"};
    std::string current;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 1) args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    exit_hook = leave;
    diagnostic_stream = sink;
    program_name = argv[0];
    if (setjmp(escape) == 0) run_command(static_cast<int>(args.size()), argv.data());
    release_evaluation_stack();
    optind = 0;
    return 0;
}
