/*
 * Runs make_locales.sh with the temporary directory and the wanted names as arguments, and throws
 * when the script does not exit with 0.
 */
#include "support/locales.h"

#include <stdexcept>

#include "support/process.h"

namespace support {

private_locales::private_locales(const std::vector<std::string>& names) {
    std::vector<std::string> argv{"make_locales.sh", dir.path};
    argv.insert(argv.end(), names.begin(), names.end());
    // Each locale takes about a second to compile.
    run_result r = run(run_spec{
        .path = ORVANE_SOURCE_DIR "/tests/support/make_locales.sh",
        .argv = argv,
        .stdin_null = true,
        .timeout = std::chrono::milliseconds{10000 + 10000 * static_cast<int>(names.size())},
    });
    // A script killed at the timeout has status -1, so it throws here too.
    if (r.status != 0) throw std::runtime_error("cannot make the locales: " + describe(r));
}

}  // namespace support
