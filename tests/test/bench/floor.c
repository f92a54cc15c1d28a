/* The floor for the start-up of test: only the library calls every run of
 * it has to make (locale, catalog binding, default domain) and one stat(),
 * linked the same way against the shared C library. */
#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>

int main(int argc, char **argv) {
    struct stat st;
    setlocale(LC_ALL, "");
    bindtextdomain("brivel", "/usr/share/locale");
    textdomain("brivel");
    return argc > 1 && stat(argv[1], &st) == 0 ? 0 : 1;
}
