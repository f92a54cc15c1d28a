/*
 * Lists /etc so that a test can compare everything left there with one exact vector.
 */
#include "quillet/command_fixture.h"

#include <dirent.h>

#include <algorithm>

namespace quillet_command {

std::vector<std::string> Command::etc_names() {
    std::vector<std::string> names;
    DIR* dir = opendir("/etc");
    // A failed open looks the same as an empty directory.
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; byte order puts "group" before "group-".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quillet_command
