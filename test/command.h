// The front end: the bracket form, --help and --version, the evaluation and
// the exit status.  main() sets up the locale and the catalog first.
#pragma once

[[noreturn]] void run_command(int argc, char** argv);

// Acts on a single operand "--help" or "--version" (or an abbreviation);
// returns when neither applies.
void check_standard_options(int count, char** argv);

[[noreturn]] void print_help();
