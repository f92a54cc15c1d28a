// The front end: the bracket form, --help and --version, the evaluation and
// the exit status.  main() sets up the locale and the catalog first.
#pragma once

[[noreturn]] void run_command(int argc, char** argv);
