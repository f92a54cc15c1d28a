// test / [: evaluates the conditional expression of its arguments and
// answers with its exit status alone.
#include <clocale>

#include "test/command.h"
#include "test/messages.h"
#include "test/report.h"
#include "test/settings.h"

int main(int argc, char** argv) {
    program_name = argc > 0 ? argv[0] : nullptr;
    std::setlocale(LC_ALL, "");
    bindtextdomain(TEST_TEXT_DOMAIN, TEST_LOCALE_DIR);
    textdomain(TEST_TEXT_DOMAIN);
    run_command(argc, argv);
}
