// The expression evaluator: fixed-count rules for up to four operands, the
// general grammar ("!", "-a", "-o", parentheses) for the rest, and the unary
// and binary operators.  Every syntax error ends the program through
// report.h.
#pragma once

struct argument_cursor {
    char** args;  // the argument vector; args[count] is always readable
    int count;    // elements that form the command, program name included
    int pos;      // next argument not yet consumed
};

// One per process; the front end sets it up before evaluate_by_count().
extern argument_cursor cursor;

// Evaluates the expression of cursor's arguments and leaves cursor.pos
// after the last argument it consumed.
bool evaluate_by_count();

// Frees the nesting stack of deep parentheses.  Evaluation frees it when it
// finishes; only a caller that leaves evaluation by a jump needs this.
void release_evaluation_stack();
