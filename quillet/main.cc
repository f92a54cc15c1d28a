// quillet: folds the shadow group file back into the group file.  Every
// group whose password is the placeholder "x" and that has a shadow record
// gets that record's password; the group file is rewritten, and the shadow
// group file is deleted.  It takes no arguments but --help; messages on
// standard error, and the exit status: 0 done or nothing to do, 1 open
// failed, 2 usage, 3 update, write-back or delete failed, 5 lock failed.
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quillet/groupio.h"
#include "quillet/paths.h"
#include "quillet/sgroupio.h"

namespace {

const char* program_name = "quillet";
int group_locked;
int gshadow_locked;

// Ends the run, releasing the locks taken so far; a database still open is
// closed without writing, so changes made in memory are discarded.
[[noreturn]] void exit_unlocking(int status) {
    if (group_locked) grdb_unlock();
    if (gshadow_locked) sgdb_unlock();
    exit(status);
}

[[noreturn]] void fail(const char* message, int status) {
    fprintf(stderr, message, program_name);
    exit_unlocking(status);
}

// The command rewrites /etc as root, so an argument it does not know is
// never taken as consent to run: an option meant for another root directory
// would otherwise convert the running system.  Everything here happens before
// any file is looked at.
[[noreturn]] void answer_arguments(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("Usage: %s\n"
               "Fold the shadow group passwords back into the group file and delete the shadow group file.\n",
               program_name);
        exit(fflush(stdout) == 0 && !ferror(stdout) ? 0 : 2);
    }
    fprintf(stderr, "Usage: %s\n", program_name);
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0]) program_name = argv[0];
    if (argc > 1) answer_arguments(argc, argv);
    setlocale(LC_ALL, "");

    if (!sgdb_exists()) return 0;

    if (!grdb_lock()) fail("%s: can't lock group file\n", 5);
    group_locked = 1;
    if (!grdb_open(O_RDWR)) fail("%s: can't open group file\n", 1);
    if (!sgdb_lock()) fail("%s: can't lock shadow group file\n", 5);
    gshadow_locked = 1;
    if (!sgdb_open(O_RDWR)) fail("%s: can't open shadow group file\n", 1);

    grdb_rewind();
    while (const struct group* group = grdb_next()) {
        const gshadow_entry* shadow = sgdb_locate(group->gr_name);
        if (!shadow) continue;
        if (strcmp(group->gr_passwd, "x") != 0) continue;
        // The update shares the found record's fields; the engine copies it.
        struct group update = *group;
        update.gr_passwd = shadow->passwd;
        if (!grdb_update(&update)) {
            fprintf(stderr, "%s: can't update entry for group %s\n", program_name, group->gr_name);
            exit_unlocking(3);
        }
    }

    if (!sgdb_close()) fail("%s: can't update shadow group file\n", 3);
    if (!grdb_close()) fail("%s: can't update group file\n", 3);
    if (unlink(gshadow_file_path) != 0) fail("%s: can't delete shadow group file\n", 3);

    sgdb_unlock();
    grdb_unlock();
    return 0;
}
