// The program as a script meets it: argument lists in, exit status and both
// streams out, byte for byte.
#include <gtest/gtest.h>

#include "test/run_test.h"

namespace {

using test_program::help_text;
using test_program::run;

// One run of the program: what goes in, then what has to come out. The tables below fill it by
// position, so the field order is their format: argv0, args, status, out, err. The last two have
// the same type, so exchanging them here would still compile and would swap the expected streams
// in every row.
struct row {
    // Passed as the program's name, apart from args. It decides how the operands are read ("["
    // wants a closing "]") and is the prefix of the expected error messages.
    const char* argv0;
    // Without argv[0]. In the bracket form the closing "]" has to be written out here, since
    // nothing adds it; that is how the rows for a missing one work.
    std::vector<std::string> args;
    // 0 is true; 1 stands both for false and for an error in these tables. Only err tells the two
    // apart, so a row for a false result needs its empty err as much as its status.
    int status;
    std::string out, err;
};

// Runs the rows in order and compares status and both streams in full. The checks are EXPECT and
// not ASSERT, so one bad row does not hide those after it. A failure is reported at a line of this
// function and not at the table, so the command in "shown" is what leads back to the row.
void check(const std::vector<row>& rows) {
    for (const row& r : rows) {
        std::string shown = r.argv0;
        // The quotes make empty and blank operands visible: {"[", {"", "]"}} is shown as [ '' ']'.
        // Quotes inside an argument are not escaped, as the text is only for messages.
        for (const std::string& a : r.args) shown += " '" + a + "'";
        support::run_result got = run(r.argv0, r.args);
        EXPECT_EQ(got.status, r.status) << shown << "\n" << support::describe(got);
        EXPECT_EQ(got.out, r.out) << shown;
        EXPECT_EQ(got.err, r.err) << shown;
    }
}

// Holds no argv0: the row run as "my-test" expects the same line, while the help changes with the
// name. TEST_VERSION has to be a string literal, as it is joined to its neighbours by the
// compiler.
const std::string version_line = "test (Orvane brivel) " TEST_VERSION "\n";

// The closing word has to be exactly "]": neither "]]" nor "] " will do. It is taken off before
// the operands are counted, so "[ x y z ]" is judged as the three operands x y z and the message
// names y as the bad operator.
TEST(CommandLine, PlainAndBracketFormsCountTheirOperands) {
    check({
        {"test", {}, 1, "", ""},
        {"[", {}, 1, "", ""},
        {"[", {"]"}, 1, "", ""},
        {"[", {"x"}, 1, "", ""},  // one argument: not even looked at
        {"[", {"x", "]"}, 0, "", ""},
        {"[", {"", "]"}, 1, "", ""},
        {"[", {"x", "y"}, 1, "", "[: missing `]'\n"},
        {"[", {"x", "]]"}, 1, "", "[: missing `]'\n"},
        {"[", {"x", "] "}, 1, "", "[: missing `]'\n"},
        // A path that ends in "[" is the plain form: "]" is an operand.
        {"/opt/bin/[", {"x", "]"}, 1, "", "/opt/bin/[: argument expected\n"},
        {"./[", {"x"}, 0, "", ""},
        {"/usr/local/bin/test", {"-q", "x"}, 1, "", "/usr/local/bin/test: -q: unary operator expected\n"},
        {"[", {"x", "y", "z", "]"}, 1, "", "[: y: binary operator expected\n"},
    });
}

// A shortened option counts too ("--h", "--ver"), but "--" alone or a form with "=" is an ordinary
// string and so true. The single operand is counted without the closing "]", which is why "[
// --help ]" prints the help. In "--help = --help" the words are merely compared, giving 0 and no
// output.
TEST(CommandLine, HelpAndVersionOnlyAsTheSingleOperand) {
    check({
        {"test", {"--help"}, 0, help_text("test"), ""},
        {"/usr/bin/test", {"--help"}, 0, help_text("/usr/bin/test"), ""},
        {"[", {"--help", "]"}, 0, help_text("["), ""},
        {"test", {"--h"}, 0, help_text("test"), ""},
        {"test", {"--version"}, 0, version_line, ""},
        {"test", {"--ver"}, 0, version_line, ""},
        {"[", {"--version", "]"}, 0, version_line, ""},
        {"my-test", {"--version"}, 0, version_line, ""},
        // Everything else that looks like an option is a non-empty string.
        {"test", {"--"}, 0, "", ""},
        {"test", {"-h"}, 0, "", ""},
        {"test", {"--bogus"}, 0, "", ""},
        {"test", {"--help=yes"}, 0, "", ""},
        {"test", {"--versio=1"}, 0, "", ""},
        // With two operands they are operands.
        {"test", {"--help", "x"}, 1, "", "test: argument expected\n"},
        {"test", {"--version", "="}, 1, "", "test: argument expected\n"},
        {"test", {"--help", "=", "--help"}, 0, "", ""},
    });
}

// A lone operand is judged only by being empty or not, so even "!", "(" and "-z" are true. With
// two, the message depends on the shape of the first word: a dash and one more character ("-q",
// "-=") is reported as an unknown unary operator, while "-" and "-ab" lead to "argument expected".
TEST(Expressions, OneAndTwoOperands) {
    check({
        {"test", {"x"}, 0, "", ""},
        {"test", {""}, 1, "", ""},
        {"test", {"!"}, 0, "", ""},
        {"test", {"("}, 0, "", ""},
        {"test", {")"}, 0, "", ""},
        {"test", {"-z"}, 0, "", ""},
        {"test", {"-t"}, 0, "", ""},
        {"test", {"-"}, 0, "", ""},
        {"test", {"0"}, 0, "", ""},
        {"test", {"!", ""}, 0, "", ""},
        {"test", {"!", "x"}, 1, "", ""},
        {"test", {"-n", "x"}, 0, "", ""},
        {"test", {"-n", ""}, 1, "", ""},
        {"test", {"-z", ""}, 0, "", ""},
        {"test", {"-z", "x"}, 1, "", ""},
        {"test", {"-q", "x"}, 1, "", "test: -q: unary operator expected\n"},
        {"test", {"-=", "x"}, 1, "", "test: -=: unary operator expected\n"},
        {"test", {"-ab", "x"}, 1, "", "test: argument expected\n"},
        {"test", {"x", "y"}, 1, "", "test: argument expected\n"},
        {"test", {"(", "x"}, 1, "", "test: argument expected\n"},
        {"test", {"-", "x"}, 1, "", "test: argument expected\n"},
        // "-t" with a word tests stdout (a pipe here) and leaves the word.
        {"test", {"-t", "x"}, 1, "", ""},
        {"test", {"-t", "0"}, 1, "", ""},
    });
}

// The rows fix which word claims which. In "-n -a -n" the first -n takes "-a" as its string and
// the last word is left over, hence "too many arguments"; in "-n = -n" the "=" wins and two equal
// strings are compared. "-l" does not give way like that: in "-l = x" it takes "=" as its text, so
// x stands where an operator is due. A leading "!" turns the whole comparison round: "! x = x" is
// 1.
TEST(Expressions, ThreeAndFourOperands) {
    // An unclosed parenthesis names the word found in place of ")", if there is one. "( x -a y"
    // simply ends, but in the bracket form the final "]" is still there to be named.
    check({
        {"test", {"!", "!", "x"}, 0, "", ""},
        {"test", {"!", "!", ""}, 1, "", ""},
        {"test", {"!", "-z", "x"}, 0, "", ""},
        {"test", {"x", "y", "z"}, 1, "", "test: y: binary operator expected\n"},
        {"test", {"(", "x", ")"}, 0, "", ""},
        {"test", {"(", "", ")"}, 1, "", ""},
        {"test", {"-n", "-a", "-n"}, 1, "", "test: too many arguments\n"},
        {"test", {"(x", "y", "z"}, 1, "", "test: too many arguments\n"},
        {"test", {"x", "-a", ""}, 1, "", ""},
        {"test", {"", "-o", "x"}, 0, "", ""},
        {"test", {"-l", "=", "x"}, 1, "", "test: x: binary operator expected\n"},
        {"test", {"=", "=", "="}, 0, "", ""},
        {"test", {"-n", "=", "-n"}, 0, "", ""},
        {"test", {"(", "x", "y"}, 1, "", "test: ')' expected, found y\n"},
        {"test", {"!", "x", "=", "x"}, 1, "", ""},
        {"test", {"!", "x", "=", "y"}, 0, "", ""},
        {"test", {"(", "x", "-a", "y"}, 1, "", "test: ')' expected\n"},
        {"[", {"(", "x", "-a", "y", "]"}, 1, "", "[: ')' expected, found ]\n"},
        {"test", {"x", "-a", "y", "-a"}, 1, "", "test: argument expected\n"},
        {"test", {"a", "=", "b", "=", "c"}, 1, "", "test: too many arguments\n"},
        {"test", {"!", "(", "x", ")"}, 1, "", ""},
    });
}

// The first two rows would come out differently under another precedence. "'' -a x -o x" is (false
// and true) or true, so 0; with "-o" binding tighter it would be false and true, so 1. "x -o '' -a
// ''" is true or false, so 0; read strictly from left to right it would be 1. A "!" followed by
// "-a" is a plain string, but at the very end of "x -a x -o !" it lacks its operand and is an
// error.
TEST(Expressions, GrammarPrecedenceAndEvaluationOrder) {
    check({
        // "-a" binds tighter than "-o"; "!" tighter than both.
        {"test", {"", "-a", "x", "-o", "x"}, 0, "", ""},
        {"test", {"x", "-o", "", "-a", ""}, 0, "", ""},
        {"test", {"", "-a", "", "-o", "", "-a", "x"}, 1, "", ""},
        {"test", {"!", "", "-a", "", "-o", "x"}, 0, "", ""},
        {"test", {"!", "!", "!", "x", "-o", ""}, 1, "", ""},
        {"test", {"(", "", "-o", "x", ")", "-a", "x"}, 0, "", ""},
        {"test", {"!", "(", "x", "-a", "", ")", "-a", "x"}, 0, "", ""},
        {"test", {"(", "(", "x", ")", ")", "-a", "(", "!", "x", ")"}, 1, "", ""},
        // Both sides are always evaluated: the right side's error wins.
        {"test", {"1", "-eq", "1", "-o", "a", "-eq", "b"}, 1, "",
         "test: integer expression expected before -eq\n"},
        {"test", {"", "-a", "1", "-lt", "x", "-a", "x"}, 1, "", "test: integer expression expected after -lt\n"},
        {"test", {"x", "-a", "(", "y"}, 1, "", "test: ')' expected\n"},
        {"test", {"x", "-a", "(", "y", "z"}, 1, "", "test: ')' expected, found z\n"},
        {"test", {"x", "-o", "!", "-a", "x"}, 0, "", ""},
        {"test", {"x", "-a", "x", "-o", "!"}, 1, "", "test: argument expected\n"},
        {"test", {"x", "-a", "x", "-a", "x", "-o"}, 1, "", "test: argument expected\n"},
        {"test", {"x", "-a", "x", "-q", "x", "x"}, 1, "", "test: too many arguments\n"},
        {"test", {"x", "-a", "-q", "x", "-a", "x"}, 1, "", "test: -q: unary operator expected\n"},
        // A word after "-t" stays in place for the next rule.
        {"test", {"-t", "x", "-a", "x", "x"}, 1, "", "test: too many arguments\n"},
        {"test", {"-t", "-a", "x", "-o", "x"}, 0, "", ""},
        // ")" and other leftovers outside a parenthesis are plain strings.
        {"test", {")", "-a", ")", "-a", "x"}, 0, "", ""},
        {"test", {"-abc", "-a", "-", "-a", "5"}, 0, "", ""},
        {"test", {"-n", "-a", "-n", "-a", "-n"}, 1, "", "test: too many arguments\n"},
    });
}

// Numbers are decimal even with leading zeros, and compare as signed 32-bit values after wrapping:
// 4294967297 is 2^32 + 1 and equals 1, and 2147483648 becomes -2147483648, so 2147483647 is not
// less than it. Blanks and tabs around a number are accepted, a trailing newline is not. With both
// sides bad, the left one is reported ("before"). In the last row the integer error comes ahead of
// the operand missing after "-o".
TEST(Expressions, IntegerComparisons) {
    check({
        {"test", {"1", "-lt", "2"}, 0, "", ""},
        {"test", {"2", "-lt", "1"}, 1, "", ""},
        {"test", {"1", "-ne", "2"}, 0, "", ""},
        {"test", {"2", "-le", "2"}, 0, "", ""},
        {"test", {"3", "-gt", "2"}, 0, "", ""},
        {"test", {"2", "-ge", "3"}, 1, "", ""},
        {"test", {"-1", "-lt", "0"}, 0, "", ""},
        {"test", {" 12 ", "-eq", "\t12\t"}, 0, "", ""},
        {"test", {"+5", "-eq", "5"}, 0, "", ""},
        {"test", {"0010", "-eq", "10"}, 0, "", ""},
        {"test", {"-0", "-eq", "0"}, 0, "", ""},
        {"test", {"2147483648", "-eq", "-2147483648"}, 0, "", ""},
        {"test", {"2147483647", "-lt", "2147483648"}, 1, "", ""},
        {"test", {"4294967296", "-eq", "0"}, 0, "", ""},
        {"test", {"4294967297", "-eq", "1"}, 0, "", ""},
        {"test", {"- 3", "-eq", "3"}, 1, "", "test: integer expression expected before -eq\n"},
        {"test", {"1 2", "-ne", "1"}, 1, "", "test: integer expression expected before -ne\n"},
        {"test", {"3x", "-le", "3"}, 1, "", "test: integer expression expected before -le\n"},
        {"test", {"", "-gt", "0"}, 1, "", "test: integer expression expected before -gt\n"},
        {"test", {"  ", "-ge", "0"}, 1, "", "test: integer expression expected before -ge\n"},
        {"test", {"+", "-eq", "0"}, 1, "", "test: integer expression expected before -eq\n"},
        {"test", {"0x10", "-eq", "16"}, 1, "", "test: integer expression expected before -eq\n"},
        {"test", {"1", "-lt", "x"}, 1, "", "test: integer expression expected after -lt\n"},
        {"test", {"x", "-lt", "y"}, 1, "", "test: integer expression expected before -lt\n"},
        {"test", {"1", "-eq", "1\n"}, 1, "", "test: integer expression expected after -eq\n"},
        // The length prefix, on either side or both.
        {"test", {"-l", "abc", "-eq", "3"}, 0, "", ""},
        {"test", {"3", "-eq", "-l", "abc"}, 0, "", ""},
        {"test", {"-l", "abc", "-eq", "-l", "xyz"}, 0, "", ""},
        {"test", {"-l", "", "-lt", "-l", "x"}, 0, "", ""},
        {"test", {"-l", "abc", "-ne", "3", "-o", "x"}, 0, "", ""},
        {"test", {"-l", "abc", "-eq", "x"}, 1, "", "test: integer expression expected after -eq\n"},
        {"test", {"-l", "abc", "-eq"}, 1, "", "test: abc: binary operator expected\n"},
        {"test", {"-l", "abc", "x", "y"}, 1, "", "test: -l: unary operator expected\n"},
        {"test", {"-l", "abc", "x", "y", "z"}, 1, "", "test: -l: unary operator expected\n"},
        {"test", {"-l", "abc", "-eq", "x", "-a", "x", "-o"}, 1, "", "test: integer expression expected after -eq\n"},
    });
}

// The two byte strings in the row with \xc3\xa9 are the same accented letter, once as one code
// point and once as "e" with a combining accent; they must differ, so no normalisation may creep
// in. In "-l = = =" the first "=" is the text of "-l", the second the operator, the third the
// right side: equal, so 0. A right "-l" with nothing after it is itself the string compared.
TEST(Expressions, StringComparisonsAreBytewise) {
    check({
        {"test", {"a", "=", "a"}, 0, "", ""},
        {"test", {"a", "=", "b"}, 1, "", ""},
        {"test", {"a", "!=", "b"}, 0, "", ""},
        {"test", {"a", "!=", "a"}, 1, "", ""},
        {"test", {"", "=", ""}, 0, "", ""},
        {"test", {"abc", "=", "abc "}, 1, "", ""},
        {"test", {"\xc3\xa9", "=", "e\xcc\x81"}, 1, "", ""},
        {"test", {"a", "==", "a"}, 1, "", "test: ==: binary operator expected\n"},
        {"test", {"a", "<", "b"}, 1, "", "test: <: binary operator expected\n"},
        // After a left "-l" the text itself is compared, not its length.
        {"test", {"-l", "abc", "=", "abc"}, 0, "", ""},
        {"test", {"-l", "abc", "=", "3"}, 1, "", ""},
        // After a right "-l" the text that follows it is compared.
        {"test", {"y", "=", "-l", "y"}, 0, "", ""},
        {"test", {"x", "!=", "-l", "y"}, 0, "", ""},
        {"test", {"x", "=", "-l"}, 1, "", ""},
        {"test", {"-l", "=", "-l"}, 1, "", "test: -l: binary operator expected\n"},
        {"test", {"-l", "=", "=", "="}, 0, "", ""},
        {"test", {"-l", "a", "-nt", "b"}, 1, "", "test: -nt does not accept -l\n"},
        {"test", {"a", "-ot", "-l", "b"}, 1, "", "test: -ot does not accept -l\n"},
        {"test", {"-l", "a", "-ef", "-l", "b"}, 1, "", "test: -ef does not accept -l\n"},
    });
}

// Uses the "[" found in the build directory, where the tables above only vary argv[0].
TEST(CommandLine, BracketLinkInBuildDirectoryIsTheSameProgram) {
    support::run_spec spec = test_program::spec("[", {"1", "-lt", "2", "]"});
    // Only the path is replaced; whatever else spec() has set up stays in force for all three
    // runs, which share this one spec.
    spec.path = support::program_path("[");
    EXPECT_EQ(support::run(spec).status, 0);
    // Here argv is the whole vector, so it starts with the name, unlike the args of a row.
    spec.argv = {"[", "2", "-lt", "1", "]"};
    EXPECT_EQ(support::run(spec).status, 1);
    spec.argv = {"[", "2", "-lt", "1"};
    support::run_result missing = support::run(spec);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "[: missing `]'\n");
}

TEST(CommandLine, EmptyArgumentVectorIsFalse) {
    // The kernel hands a program an empty vector when asked to; the program
    // must not look at a name it did not get.
    support::run_spec spec = test_program::spec("test", {});
    // Copied out first, so that the callback owns its path and does not refer back to the spec
    // that holds it.
    std::string path = spec.path;
    // The callback starts the program itself, because the vector wanted here has no argv[0] at
    // all. A successful execve does not return: the program has then replaced the child, and the
    // false is reached only when execve failed.
    spec.in_child = [path] {
        char* argv[] = {nullptr};
        // The program gets exactly this environment and nothing from spec. LC_ALL=C keeps any
        // message in English.
        char* envp[] = {const_cast<char*>("LC_ALL=C"), nullptr};
        execve(path.c_str(), argv, envp);
        return false;
    };
    support::run_result got = support::run(spec);
    // The same answer as for "test" without operands: false, and silent on both streams.
    EXPECT_EQ(got.status, 1) << support::describe(got);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
}

}  // namespace
