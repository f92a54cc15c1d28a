/* Runs a command N times (posix_spawn and wait, nothing else) and prints the
 * total wall time in nanoseconds, so that the timing holds the program's
 * own start-up and not that of a shell loop around it.
 * Usage: spawn_loop N PROGRAM ARGV0 [ARG...] */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: spawn_loop N PROGRAM ARGV0 [ARG...]\n");
        return 2;
    }
    long runs = strtol(argv[1], NULL, 10);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < runs; ++i) {
        pid_t pid;
        int status;
        if (posix_spawn(&pid, argv[2], NULL, NULL, argv + 3, environ) != 0) {
            perror("posix_spawn");
            return 2;
        }
        if (waitpid(pid, &status, 0) != pid) {
            perror("waitpid");
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%lld\n", (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec));
    return 0;
}
