#include "test/report.h"

#include <cstdlib>

#include "test/messages.h"

const char* program_name;
void (*exit_hook)(int status);
std::FILE* diagnostic_stream;

void finish(int status) {
    if (exit_hook) exit_hook(status);
    std::exit(status);
}

void report_error(const char* format, const char* argument) {
    std::FILE* err = diagnostic_stream ? diagnostic_stream : stderr;
    std::fprintf(err, "%s: ", program_name ? program_name : "");
    // A translated format holds at most one "%s"; without one the argument is
    // simply not used.
    std::fprintf(err, format, argument ? argument : "");
    std::fflush(err);
    finish(1);
}

void report_missing_argument() { report_error(tr("argument expected\n")); }

void report_integer_expected(const char* phrase) {
    report_error(tr("integer expression expected %s\n"), phrase);
}
