// Argument lists as long as the kernel passes: deep nesting, long chains of
// connectives and negations, long operands and arbitrary bytes.
#include <gtest/gtest.h>

#include "test/run_test.h"

namespace {

std::vector<std::string> repeated(const std::string& word, size_t times) { return std::vector<std::string>(times, word); }

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void expect(const std::vector<std::string>& args, int status, const std::string& err = "") {
    support::run_result got = test_program::run("test", args);
    EXPECT_EQ(got.status, status) << args.size() << " arguments\n" << support::describe(got).substr(0, 2000);
    EXPECT_EQ(got.err, err);
}

constexpr size_t depth = 60000;

TEST(DeepExpressions, NestedParenthesesEvaluate) {
    expect(join({repeated("(", depth), {"x"}, repeated(")", depth)}), 0);
    expect(join({repeated("(", depth), {""}, repeated(")", depth)}), 1);
    // Negations outside and inside the nesting: three in all, of a false string.
    expect(join({repeated("!", 2), repeated("(", depth), {"!", ""}, repeated(")", depth)}), 0);
    // The innermost expression is combined with the levels around it on the way out.
    constexpr size_t levels = 20000;  // six arguments a level: within the kernel's limit
    std::vector<std::string> args;
    for (size_t i = 0; i < levels; ++i) {
        args.push_back("(");
        args.push_back("");
        args.push_back("-o");
    }
    args.push_back("x");
    for (size_t i = 0; i < levels; ++i) {
        args.push_back(")");
        args.push_back("-a");
        args.push_back("x");
    }
    expect(args, 0);
    args.back() = "";
    expect(args, 1);
}

TEST(DeepExpressions, DiagnosticsFromTheDepths) {
    expect(join({repeated("(", depth), {"x"}, repeated(")", depth - 1)}), 1, "test: ')' expected\n");
    expect(join({repeated("(", depth), {"x"}, repeated(")", depth - 1), {"y"}}), 1,
           "test: ')' expected, found y\n");
    expect(join({repeated("(", depth), {"1", "-eq", "z"}, repeated(")", depth)}), 1,
           "test: integer expression expected after -eq\n");
    expect(join({repeated("(", depth)}), 1, "test: argument expected\n");
    expect(join({repeated("(", depth), {"x"}, repeated(")", depth + 1)}), 1, "test: too many arguments\n");
}

TEST(DeepExpressions, LongChainsAndNegationRuns) {
    std::vector<std::string> chain{"x"};
    for (int i = 0; i < 40000; ++i) {
        chain.push_back(i % 2 ? "-a" : "-o");
        chain.push_back("x");
    }
    expect(chain, 0);
    chain.back() = "";  // x -o x -a ... -a "": the last and-group is false, the earlier ones true
    expect(chain, 0);
    std::vector<std::string> conjunction{"x"};
    for (int i = 0; i < 40000; ++i) {
        conjunction.push_back("-a");
        conjunction.push_back("x");
    }
    expect(conjunction, 0);
    conjunction.back() = "";
    expect(conjunction, 1);
    expect(join({repeated("!", 100000), {"x"}}), 0);
    expect(join({repeated("!", 99999), {"x"}}), 1);
    expect(join({repeated("!", 100000)}), 1, "test: argument expected\n");
}

TEST(DeepExpressions, LongOperandsAndArbitraryBytes) {
    std::string big(131000, 'a');  // the kernel passes up to 128 KiB in one argument
    expect({big, "=", big}, 0);
    expect({big, "!=", big + "b"}, 0);
    expect({"-l", big, "-eq", "131000"}, 0);
    expect({"-n", big}, 0);
    expect({"-e", big}, 1);  // too long a name is just no file
    std::string bytes;
    for (int c = 1; c < 256; ++c) bytes.push_back(static_cast<char>(c));
    expect({bytes, "=", bytes}, 0);
    expect({bytes, "-eq", "1"}, 1, "test: integer expression expected before -eq\n" );
    std::string digits(100000, '9');
    expect({digits, "-eq", digits}, 0);
}

}  // namespace
