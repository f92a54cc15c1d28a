/*
 * Turns the argument vector into an exit status: 0 for a true expression, 1 for a false or empty
 * one. run_command sets up the shared cursor, leaving the closing bracket out of its count, then
 * tries the two standard options, and only then has evaluate_by_count read the operands through
 * the cursor. Afterwards the cursor's place shows whether all operands were used. run_command does
 * not return: its paths end in finish or report_error.
 */
#include "test/command.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "test/evaluate.h"
#include "test/messages.h"
#include "test/report.h"
#include "test/settings.h"

namespace {

[[noreturn]] void print_help();

// Acts on a single operand "--help" or "--version" (or an abbreviation);
// returns when neither applies.
void check_standard_options(int count, char** argv) {
    // With two or more operands "--help" and "--version" are plain operands.
    if (count != 2) return;
    // Both values differ from '?' and -1, getopt_long's results for an unknown option and for no
    // option.
    enum { HELP = 'h', VERSION = 'v' };
    static const option long_options[] = {
        {"help", no_argument, nullptr, HELP},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    int saved_opterr = opterr;
    // Quiet, because a word such as "-x" that is no option here is still an expression to evaluate
    // and must not draw a message.
    opterr = 0;
    // The literal 2 limits the scan to argv[1], which leaves out the "]" of "[ --help ]". The "+"
    // names no short options and stops getopt_long from reordering argv.
    int found = getopt_long(2, argv, "+", long_options, nullptr);
    opterr = saved_opterr;
    // Zero makes GNU getopt start afresh should it be called again.
    optind = 0;
    if (found == HELP) print_help();
    if (found == VERSION) {
        std::printf("%s (%s) %s\n", TEST_COMMAND_NAME, TEST_PACKAGE_LABEL, TEST_VERSION);
        finish(0);
    }
    // Anything else (not an option, "--", an unknown option, an attached
    // argument) is evaluated as an expression.
}

[[noreturn]] void print_help() {
    // The usage lines insert program_name and so go through printf; the fixed blocks below use
    // fputs, which gives a percent sign no meaning.
    std::printf(tr("Usage: %s EXPRESSION\n"
                   "  or:  [ EXPRESSION ]\n"
                   "  or:  %s OPTION\n"),
                program_name, program_name);
    std::fputs(tr("Exit with the status determined by EXPRESSION.\n"
                  "\n"
                  "  --help      display this help and exit\n"
                  "  --version   output version information and exit\n"
                  "\n"
                  "EXPRESSION is true or false and sets exit status.  It is one of:\n"),
               stdout);
    std::fputs(tr("\n"
                  "  ( EXPRESSION )               EXPRESSION is true\n"
                  "  ! EXPRESSION                 EXPRESSION is false\n"
                  "  EXPRESSION1 -a EXPRESSION2   both EXPRESSION1 and EXPRESSION2 are true\n"
                  "  EXPRESSION1 -o EXPRESSION2   either EXPRESSION1 or EXPRESSION2 is true\n"
                  "\n"
                  "  [-n] STRING          the length of STRING is nonzero\n"
                  "  -z STRING            the length of STRING is zero\n"
                  "  STRING1 = STRING2    the strings are equal\n"
                  "  STRING1 != STRING2   the strings are not equal\n"
                  "\n"
                  "  INTEGER1 -eq INTEGER2   INTEGER1 is equal to INTEGER2\n"
                  "  INTEGER1 -ge INTEGER2   INTEGER1 is greater than or equal to INTEGER2\n"
                  "  INTEGER1 -gt INTEGER2   INTEGER1 is greater than INTEGER2\n"
                  "  INTEGER1 -le INTEGER2   INTEGER1 is less than or equal to INTEGER2\n"
                  "  INTEGER1 -lt INTEGER2   INTEGER1 is less than INTEGER2\n"
                  "  INTEGER1 -ne INTEGER2   INTEGER1 is not equal to INTEGER2\n"),
               stdout);
    std::fputs(tr("\n"
                  "  FILE1 -ef FILE2   FILE1 and FILE2 have the same device and inode numbers\n"
                  "  FILE1 -nt FILE2   FILE1 is newer (modification date) than FILE2\n"
                  "  FILE1 -ot FILE2   FILE1 is older than FILE2\n"
                  "\n"
                  "  -b FILE     FILE exists and is block special\n"
                  "  -c FILE     FILE exists and is character special\n"
                  "  -d FILE     FILE exists and is a directory\n"
                  "  -e FILE     FILE exists\n"
                  "  -f FILE     FILE exists and is a regular file\n"
                  "  -g FILE     FILE exists and is set-group-ID\n"
                  "  -G FILE     FILE exists and is owned by the effective group ID\n"
                  "  -k FILE     FILE exists and has its sticky bit set\n"
                  "  -L FILE     FILE exists and is a symbolic link\n"
                  "  -O FILE     FILE exists and is owned by the effective user ID\n"
                  "  -p FILE     FILE exists and is a named pipe\n"
                  "  -r FILE     FILE exists and is readable\n"
                  "  -s FILE     FILE exists and has a size greater than zero\n"
                  "  -S FILE     FILE exists and is a socket\n"
                  "  -t [FD]     file descriptor FD (stdout by default) is opened on a terminal\n"
                  "  -u FILE     FILE exists and its set-user-ID bit is set\n"
                  "  -w FILE     FILE exists and is writable\n"
                  "  -x FILE     FILE exists and is executable\n"),
               stdout);
    std::fputs(tr("\n"
                  "Beware that parentheses need to be escaped (e.g., by backslashes) for shells.\n"
                  "INTEGER may also be -l STRING, which evaluates to the length of STRING.\n"),
               stdout);
    // The address is a build setting, so the catalog holds the sentence
    // around it.
    std::printf(tr("\nReport bugs to %s"), TEST_BUG_ADDRESS);
    // Kept out of the translated sentence, so a translation need not supply the line's end.
    std::putchar('\n');
    finish(0);
}

}  // namespace

void run_command(int argc, char** argv) {
    cursor.args = argv;
    int count = argc;
    // Only the bare name "[" is the bracket form; "/bin/[" is the plain one.
    if (program_name && std::strcmp(program_name, "[") == 0) {
        // For "[ a = b ]" argc is 5 and count becomes 4, so the "]" stands at args[count], where
        // the plain form has the null that ends argv.
        count = argc - 1;
        // "[ ]" holds an empty expression, which is false.
        if (count <= 1) finish(1);
        if (std::strcmp(argv[argc - 1], "]") != 0) report_error(tr("missing `]'\n"));
    }
    cursor.count = count;
    // Entry 0 is the program's name; the operands are 1 to count - 1.
    cursor.pos = 1;
    if (count <= 1) finish(1);
    check_standard_options(count, argv);
    bool result = evaluate_by_count();
    // The grammar stops after a complete expression: "a = b c d" leaves the cursor at c, which is
    // place 4 with a count of 6.
    if (cursor.pos != cursor.count) report_error(tr("too many arguments\n"));
    finish(result ? 0 : 1);
}
