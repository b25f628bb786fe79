/* Times whole program runs with nothing of an interpreter's own in the way: starts PROGRAM with its
 * arguments RUNS times, one after the other, by posix_spawn (the path searched as a shell would), each
 * with its standard input from the next FILE named by -i, in turn (from /dev/null when none is named), and
 * its output and errors to /dev/null, and prints the median wall time from the spawn to the end of the
 * wait, in nanoseconds. A run that fails to start, exits with a status other than 0 or is killed ends the
 * timing at once with a message and exit status 1: a figure is only printed for runs that all worked.
 *
 * Usage: spawn-timer RUNS [-i FILE]... PROGRAM [ARGUMENT]...
 *
 * The benchmark scripts compile it at run time into a scratch folder of their own. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static long long nowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int byValue(const void* left, const void* right) {
    long long a = *(const long long*)left, b = *(const long long*)right;
    return (a > b) - (a < b);
}

static void addOpen(posix_spawn_file_actions_t* actions, int fd, const char* path, int flags) {
    int error = posix_spawn_file_actions_addopen(actions, fd, path, flags, 0);
    if (error != 0) {
        fprintf(stderr, "spawn-timer: %s\n", strerror(error));
        exit(1);
    }
}

int main(int argc, char** argv) {
    if (argc < 3 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: spawn-timer RUNS [-i FILE]... PROGRAM [ARGUMENT]...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    int next = 2;
    const char* inputs[64];
    int inputCount = 0;
    while (next + 1 < argc && strcmp(argv[next], "-i") == 0) {
        if (inputCount == 64) {
            fprintf(stderr, "spawn-timer: at most 64 inputs\n");
            return 2;
        }
        inputs[inputCount++] = argv[next + 1];
        next += 2;
    }
    if (next >= argc) {
        fprintf(stderr, "spawn-timer: no program named\n");
        return 2;
    }
    if (inputCount == 0) {
        inputs[inputCount++] = "/dev/null";
    }
    char** program = argv + next;

    /* One set of descriptor actions per input, made before any run so that none is timed. */
    posix_spawn_file_actions_t actions[64];
    for (int i = 0; i < inputCount; ++i) {
        posix_spawn_file_actions_init(&actions[i]);
        addOpen(&actions[i], 0, inputs[i], O_RDONLY);
        addOpen(&actions[i], 1, "/dev/null", O_WRONLY);
        addOpen(&actions[i], 2, "/dev/null", O_WRONLY);
    }

    long long* times = malloc(sizeof *times * (size_t)runs);
    if (times == NULL) {
        fprintf(stderr, "spawn-timer: out of memory\n");
        return 1;
    }
    for (int run = 0; run < runs; ++run) {
        pid_t child;
        long long start = nowNs();
        int error = posix_spawnp(&child, program[0], &actions[run % inputCount], NULL, program, environ);
        if (error != 0) {
            fprintf(stderr, "spawn-timer: cannot start %s with its input from %s: %s\n", program[0],
                    inputs[run % inputCount], strerror(error));
            return 1;
        }
        int status;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                perror("spawn-timer: waitpid");
                return 1;
            }
        }
        times[run] = nowNs() - start;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "spawn-timer: run %d of %s failed (wait status %#x)\n", run + 1, program[0],
                    (unsigned)status);
            return 1;
        }
    }
    qsort(times, (size_t)runs, sizeof *times, byValue);
    long long median = runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
    printf("%lld\n", median);
    return 0;
}
