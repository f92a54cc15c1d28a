// The only way the program reports an error: one line on standard error,
// the program name as invoked, ": ", the message; then exit status 1.
#pragma once

#include <cstdio>

// argv[0] exactly as received (null when the vector was empty).
extern const char* program_name;

[[noreturn]] void report_error(const char* format, const char* argument = nullptr);
[[noreturn]] void report_missing_argument();
[[noreturn]] void report_integer_expected(const char* phrase);

// Every exit of the program goes through here.
[[noreturn]] void finish(int status);

// The fuzzer runs many argument vectors in one process: it points the exit at
// its own escape (a longjmp) and the diagnostics at a sink.  The program
// itself leaves both null: finish() then calls exit() and diagnostics go to
// standard error.
extern void (*exit_hook)(int status);
extern std::FILE* diagnostic_stream;
