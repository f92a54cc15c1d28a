/*
 * Evaluates the operands that the shared cursor points at and moves the cursor past what it used.
 * evaluate_by_count applies fixed rules to up to three operands, and to four that begin with "!";
 * other lists go to parse_expression, a loop that takes its terms from eval_primary. The
 * three-operand rule also falls back on that grammar, and both ways share the unary and binary
 * operator functions. Errors are not returned to the caller: the report functions end the program.
 */
#include "test/evaluate.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "test/file_checks.h"
#include "test/messages.h"
#include "test/report.h"

// Filled in by run_command before the evaluation starts. args[count] is null in the plain form and
// "]" in the bracket form, and is not an operand in either.
argument_cursor cursor;

namespace {

// The fixed-count rules, the grammar and the operators call one another.
bool eval_two_operands();
bool eval_three_operands();
bool parse_expression();
bool eval_binary_operator();
bool eval_unary_operator();
bool is_binary_operator(const char* text);
bool is_unary_operator_letter(char letter);
bool parse_integer(const char* text, std::int32_t* value);

bool is(const char* text, const char* token) { return std::strcmp(text, token) == 0; }

// Checks no bound: at the end of the operands it yields args[count], so callers compare pos with
// count first or deal with what stands there.
const char* current() { return cursor.args[cursor.pos]; }

void advance() { ++cursor.pos; }

void advance_to_operand() {
    ++cursor.pos;
    if (cursor.pos >= cursor.count) report_missing_argument();
}

// True for a dash and exactly one more character: "-f" and "-q" pass, "-" and "-nt" do not. The
// tests stop at the terminator, so a short word is not read past its end.
bool has_unary_shape(const char* text) { return text[0] == '-' && text[1] != '\0' && text[2] == '\0'; }

[[noreturn]] void report_unary_expected(const char* text) {
    report_error(tr("%s: unary operator expected\n"), text);
}

[[noreturn]] void report_binary_expected(const char* text) {
    report_error(tr("%s: binary operator expected\n"), text);
}

enum comparison { EQ, NE, LT, LE, GT, GE, NEWER, OLDER, SAME_FILE, EQUAL_TEXT, UNEQUAL_TEXT };

struct binary_operator {
    const char* token;
    comparison kind;
    const char* before;  // integer phrases, or the length-prefix message
    const char* after;
};

// N_ only marks the phrases for the catalog; tr is applied where they are used, since a constant
// table cannot hold a runtime translation. "-a" and "-o" are absent because they join expressions
// and are tested separately.
constexpr binary_operator binary_operators[] = {
    {"=", EQUAL_TEXT, nullptr, nullptr},
    {"!=", UNEQUAL_TEXT, nullptr, nullptr},
    {"-nt", NEWER, N_("-nt does not accept -l\n"), nullptr},
    {"-ot", OLDER, N_("-ot does not accept -l\n"), nullptr},
    {"-ef", SAME_FILE, N_("-ef does not accept -l\n"), nullptr},
    {"-eq", EQ, N_("before -eq"), N_("after -eq")},
    {"-ne", NE, N_("before -ne"), N_("after -ne")},
    {"-lt", LT, N_("before -lt"), N_("after -lt")},
    {"-le", LE, N_("before -le"), N_("after -le")},
    {"-gt", GT, N_("before -gt"), N_("after -gt")},
    {"-ge", GE, N_("before -ge"), N_("after -ge")},
};

const binary_operator* find_binary_operator(const char* text) {
    for (const binary_operator& op : binary_operators)
        if (is(text, op.token)) return &op;
    return nullptr;
}

std::int32_t integer_operand(const char* text, bool length_prefix, const char* phrase) {
    // An operand after -l is measured, not parsed, so "-l abc" gives 3.
    if (length_prefix) return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strlen(text)));
    std::int32_t value;
    if (!parse_integer(text, &value)) report_integer_expected(tr(phrase));
    return value;
}

bool compare_integers(comparison kind, std::int32_t left, std::int32_t right) {
    switch (kind) {
    case EQ: return left == right;
    case NE: return left != right;
    case LT: return left < right;
    case LE: return left <= right;
    case GT: return left > right;
    // Stands for GE; eval_binary_operator deals with the file and text kinds before it gets here.
    default: return left >= right;
    }
}

bool compare_files(comparison kind, const char* left, const char* right) {
    if (kind == SAME_FILE) return same_file(left, right);
    time_t left_time, right_time;
    // A time that cannot be had makes both -nt and -ot false, as equal times do.
    if (!file_modification_time(left, &left_time) || !file_modification_time(right, &right_time))
        return false;
    return kind == NEWER ? left_time > right_time : left_time < right_time;
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

// A primary of the general grammar: a binary comparison, a unary test or a
// plain string.  The cursor stands at its first argument.
bool eval_primary() {
    const char* term = current();
    int left_in_vector = cursor.count - cursor.pos;
    // The binary test comes first, so "-n = x" compares two strings instead of applying -n. The
    // longer form needs four operands left: -l, its string, the operator and a right side.
    if ((left_in_vector >= 3 && is_binary_operator(cursor.args[cursor.pos + 1])) ||
        (left_in_vector >= 4 && is(term, "-l") && is_binary_operator(cursor.args[cursor.pos + 2])))
        return eval_binary_operator();
    if (has_unary_shape(term)) {
        if (!is_unary_operator_letter(term[1])) report_unary_expected(term);
        return eval_unary_operator();
    }
    advance();
    return term[0] != '\0';
}

// Parentheses nest as deep as the argument list allows, so the grammar keeps
// the state of each open parenthesis on an explicit stack rather than the
// machine's: one byte per level, in a small inline block and beyond that in
// a heap block sized once by the number of arguments (a level needs at least
// one "(").
enum level_bits : unsigned char { OR_SO_FAR = 1, AND_SO_FAR = 2, NEGATED = 4 };

constexpr int inline_levels = 128;
unsigned char inline_stack[inline_levels];
unsigned char* spilled_stack;

void push_level(int depth, unsigned char bits) {
    if (depth < inline_levels) {
        inline_stack[depth] = bits;
        return;
    }
    if (!spilled_stack) {
        spilled_stack = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(cursor.count)));
        if (!spilled_stack) report_error(tr("memory exhausted\n"));
    }
    // Indexed by the full depth, so the first 128 bytes stay unused. The index fits: storing at
    // depth n means that n + 1 "(" operands have gone by, all of them counted in cursor.count.
    spilled_stack[depth] = bits;
}

unsigned char pop_level(int depth) { return depth < inline_levels ? inline_stack[depth] : spilled_stack[depth]; }

bool is_binary_operator(const char* text) { return find_binary_operator(text) != nullptr; }

bool is_unary_operator_letter(char letter) {
    // strchr also finds the terminating null, hence the separate test.
    return letter != '\0' && std::strchr("abcdefgkLhprsStuwxOGnz", letter) != nullptr;
}

// Accepts blanks, an optional sign, digits and blanks again; *value is written only on success.
// Large numbers wrap modulo 2^32, so 4294967297 becomes 1.
bool parse_integer(const char* text, std::int32_t* value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return false;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
        // A sign must touch its first digit: "- 5" and a lone "+" are refused.
        if (*p < '0' || *p > '9') return false;
    }
    // Unsigned arithmetic gives the 32-bit wrap-around without overflow.
    std::uint32_t accumulated = 0;
    bool any_digit = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        accumulated = accumulated * 10u + static_cast<std::uint32_t>(*p - '0');
        any_digit = true;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0' || !any_digit) return false;
    // For "-5" this gives 4294967291, which becomes -5 once converted to signed.
    if (negative) accumulated = 0u - accumulated;
    *value = static_cast<std::int32_t>(accumulated);
    return true;
}

bool eval_two_operands() {
    const char* first = current();
    // This branch leaves the cursor where it is; the callers move it to the end.
    if (is(first, "!")) return cursor.args[cursor.pos + 1][0] == '\0';
    if (has_unary_shape(first)) {
        if (!is_unary_operator_letter(first[1])) report_unary_expected(first);
        return eval_unary_operator();
    }
    report_missing_argument();
}

// The order of the tests settles ambiguous cases: an operator in the middle wins over an opening
// parenthesis, so "( = (" compares two strings.
bool eval_three_operands() {
    const char* first = current();
    const char* middle = cursor.args[cursor.pos + 1];
    bool result;
    if (is(first, "!")) {
        advance_to_operand();
        result = !eval_two_operands();
    } else if (is_binary_operator(middle)) {
        result = eval_binary_operator();
    } else if (is(middle, "-a") || is(middle, "-o") || first[0] == '(') {
        // Bypasses the move to the end below, so operands the grammar leaves over are still
        // noticed: "-n -a x" takes "-a" as the operand of -n and stops before x.
        return parse_expression();
    } else {
        report_binary_expected(middle);
    }
    cursor.pos = cursor.count;
    return result;
}

// The grammar, loosest first: "-o", "-a", a run of "!", then a primary or a
// parenthesised expression.  Both sides of every connective are evaluated,
// left first, so an error on the right ends the program even when the left
// already decides the result.
bool parse_expression() {
    if (cursor.pos >= cursor.count) report_missing_argument();
    int depth = 0;
    // or_so_far holds the finished "-o" alternatives and and_so_far the "-a" chain in progress;
    // each starts at the value that leaves its first term unchanged.
    bool or_so_far = false, and_so_far = true, negated = false;
    for (;;) {
        // A term starts here.
        if (cursor.pos >= cursor.count) report_missing_argument();
        while (is(current(), "!")) {
            advance_to_operand();
            negated = !negated;
        }
        if (is(current(), "(")) {
            advance_to_operand();
            // The inner expression starts with a fresh state; a "!" before the parenthesis waits
            // on the stack until the closing one is reached.
            push_level(depth++, static_cast<unsigned char>((or_so_far ? OR_SO_FAR : 0) |
                                                           (and_so_far ? AND_SO_FAR : 0) |
                                                           (negated ? NEGATED : 0)));
            or_so_far = false;
            and_so_far = true;
            negated = false;
            continue;
        }
        bool term = eval_primary();
        // The term is complete; close as many parenthesised expressions as
        // end here, then go on with the next connective.
        for (;;) {
            // Comparing with negated flips the term when an odd number of "!" came before it.
            and_so_far = and_so_far && (term != negated);
            negated = false;
            if (cursor.pos < cursor.count && is(current(), "-a")) break;
            // Folding the chain only when no "-a" follows makes "-a" bind tighter. In "x -o y -a
            // z" with only y empty, the "-o" stores true and restarts the chain, which then ends
            // false; true or false gives true.
            or_so_far = or_so_far || and_so_far;
            and_so_far = true;
            if (cursor.pos < cursor.count && is(current(), "-o")) break;
            if (depth == 0) {
                release_evaluation_stack();
                return or_so_far;
            }
            // At the end of the operands this is null in the plain form, while the bracket form
            // has its "]" here and gets the message that names it.
            const char* closing = current();
            if (!closing) report_error(tr("')' expected\n"));
            if (!is(closing, ")")) report_error(tr("')' expected, found %s\n"), closing);
            advance();
            // The parenthesised value becomes a term of the outer level, and the loop goes round
            // again to apply that level's negation and chain to it.
            term = or_so_far;
            unsigned char outer = pop_level(--depth);
            or_so_far = outer & OR_SO_FAR;
            and_so_far = outer & AND_SO_FAR;
            negated = outer & NEGATED;
        }
        advance();  // past "-a" or "-o"
    }
}

// Needs an operator right after the left operand, or after "-l" and its string. For "-l abc -eq -l
// xyz" the cursor goes from 1 to 2 at the first -l and to 3 at the second; adding 3 leaves it at
// 6, just past the last operand.
bool eval_binary_operator() {
    int left = cursor.pos;
    bool left_length = false;
    if (is(cursor.args[left], "-l")) {
        int op_at = left + 2;
        if (op_at >= cursor.count - 1 || !is_binary_operator(cursor.args[op_at])) {
            // Callers leave the place inside the vector; should it ever be the
            // null entry that ends the plain form, there is nothing to name.
            if (op_at > cursor.count || !cursor.args[op_at]) report_missing_argument();
            report_binary_expected(cursor.args[op_at]);
        }
        left_length = true;
        advance();
        left = cursor.pos;
    }
    int op_at = left + 1;
    const binary_operator* op = find_binary_operator(cursor.args[op_at]);
    int right = op_at + 1;
    bool right_length = false;
    // A "-l" on the right is a prefix only if another operand follows it; in "x = -l" it is the
    // text itself.
    if (op_at < cursor.count - 2 && is(cursor.args[right], "-l")) {
        right_length = true;
        advance();
        ++right;
    }
    cursor.pos += 3;
    const char* left_text = cursor.args[left];
    const char* right_text = cursor.args[right];
    switch (op->kind) {
    case EQUAL_TEXT:
        return is(left_text, right_text);
    case UNEQUAL_TEXT:
        return !is(left_text, right_text);
    case NEWER:
    case OLDER:
    case SAME_FILE:
        if (left_length || right_length) report_error(tr(op->before));
        return compare_files(op->kind, left_text, right_text);
    default: {
        // Left before right, so with two bad operands the left one is reported.
        std::int32_t left_value = integer_operand(left_text, left_length, op->before);
        std::int32_t right_value = integer_operand(right_text, right_length, op->after);
        return compare_integers(op->kind, left_value, right_value);
    }
    }
}

bool eval_unary_operator() {
    char letter = current()[1];
    advance();
    if (letter == 't') {
        std::int32_t fd;
        // The descriptor is optional. In "-t -a x" the next word is no integer, so it stays for
        // the caller and descriptor 1 is tested.
        if (cursor.pos < cursor.count && parse_integer(current(), &fd)) {
            advance();
            return is_terminal(fd);
        }
        return is_terminal(1);
    }
    if (cursor.pos >= cursor.count) report_missing_argument();
    const char* operand = current();
    advance();

    struct stat status;
    switch (letter) {
    case 'n': return operand[0] != '\0';
    case 'z': return operand[0] == '\0';
    case 'r': return effective_access(operand, 4);
    case 'w': return effective_access(operand, 2);
    case 'x': return effective_access(operand, 1);
    case 'L':
    // lstat looks at the link itself, so one whose target is missing still counts.
    case 'h': return operand[0] != '\0' && lstat(operand, &status) == 0 && S_ISLNK(status.st_mode);
    default: break;
    }
    if (!stat_operand(operand, &status)) return false;
    // The type codes share bits, so the masked field is compared whole rather than tested bit by
    // bit.
    mode_t type = status.st_mode & S_IFMT;
    switch (letter) {
    case 'b': return type == S_IFBLK;
    case 'c': return type == S_IFCHR;
    case 'd': return type == S_IFDIR;
    case 'p': return type == S_IFIFO;
    case 'S': return type == S_IFSOCK;
    case 'f': return type == S_IFREG || type == 0;
    case 'u': return (status.st_mode & S_ISUID) != 0;
    case 'g': return (status.st_mode & S_ISGID) != 0;
    case 'k': return (status.st_mode & S_ISVTX) != 0;
    case 's': return status.st_size > 0;
    case 'O': return status.st_uid == geteuid();
    case 'G': return status.st_gid == getegid();
    default: return true;  // "a" and "e": the file exists
    }
}

}  // namespace

bool evaluate_by_count() {
    switch (cursor.count - 1) {
    case 0:
        cursor.pos = cursor.count;
        return false;
    case 1: {
        // A lone word is tested as text whatever it looks like, so "!" and "-f" are true.
        bool result = cursor.args[1][0] != '\0';
        cursor.pos = cursor.count;
        return result;
    }
    case 2: {
        bool result = eval_two_operands();
        cursor.pos = cursor.count;
        return result;
    }
    case 3:
        return eval_three_operands();
    case 4:
        // Here "!" negates all three remaining operands, while in the grammar it binds to one
        // term. With x and y both empty, "! x -a y" is true by this rule and would be false by the
        // grammar.
        if (is(current(), "!")) {
            advance_to_operand();
            return !eval_three_operands();
        }
        return parse_expression();
    default:
        return parse_expression();
    }
}

// Clearing the pointer lets a later push_level allocate again and makes a second call harmless.
void release_evaluation_stack() {
    std::free(spilled_stack);
    spilled_stack = nullptr;
}
