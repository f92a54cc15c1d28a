// Real locales for the tests of translated texts: compiled with localedef
// into a private directory, which the programs run by a test find through
// LOCPATH.  The system's locales are never read or changed, and the test
// does not depend on how one C library release treats the C locales.
#pragma once

#include <string>
#include <vector>

#include "support/files.h"

namespace support {

struct private_locales {
    temp_dir dir;
    // names as "de_DE.UTF-8"; throws std::runtime_error when one cannot be made.
    explicit private_locales(const std::vector<std::string>& names);
    // The environment entry that makes a program look here for its locales.
    std::string locpath() const { return "LOCPATH=" + dir.path; }
};

}  // namespace support
