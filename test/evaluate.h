// The expression evaluator: fixed-count rules for up to four operands, the
// general grammar ("!", "-a", "-o", parentheses) for the rest, and the unary
// and binary operators.  Every syntax error ends the program through
// report.h.
#pragma once

#include <cstdint>

struct argument_cursor {
    char** args;  // the argument vector; args[count] is always readable
    int count;    // elements that form the command, program name included
    int pos;      // next argument not yet consumed
};

// One per process; the front end sets it up before evaluate_by_count().
extern argument_cursor cursor;

bool evaluate_by_count();

bool eval_two_operands();
bool eval_three_operands();
bool parse_expression();
bool eval_binary_operator();
bool eval_unary_operator();

bool is_binary_operator(const char* text);
bool is_unary_operator_letter(char letter);
bool parse_integer(const char* text, std::int32_t* value);

// Frees the nesting stack of deep parentheses.  Evaluation frees it when it
// finishes; only a caller that leaves evaluation by a jump needs this.
void release_evaluation_stack();
