// Report lines: "program: level-name message" on standard error, with the
// levels of the system log (0 most severe to 7) and 8 for anything else.
#pragma once

namespace dorvish {

// The last component of the command's first word; set by main at start.
extern const char* program_name;

extern const char* const report_level_names[9];

constexpr int REPORT_ERROR = 3;

void emit_report(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace dorvish
