#include "dorvish/report.h"

#include <cstdarg>
#include <cstdio>

namespace dorvish {

const char* program_name = "dorvish";

// Ten characters each, so that the messages line up.
const char* const report_level_names[9] = {
    "emerg(0): ", "alert(1): ", "crit(2):  ", "error(3): ", "warn(4):  ",
    "note(5):  ", "info(6):  ", "debug(7): ", "level(?): ",
};

namespace {
char report_buffer[128];
}

void emit_report(int level, const char* format, ...) {
    if (level < 0 || level > 8) level = 8;
    va_list args;
    va_start(args, format);
    // A longer message is cut to the buffer rather than written past it.
    vsnprintf(report_buffer, sizeof report_buffer, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s %s\n", program_name, report_level_names[level], report_buffer);
}

}  // namespace dorvish
