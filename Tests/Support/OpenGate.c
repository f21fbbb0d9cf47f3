// Preloaded into a program under test, holds the program at one open of a named file until the test
// lets it go, so that what happens between a check and the open (a file moved in) happens for sure.
//
//   TOLVAR_OPEN_GATE_PATH    the path whose read-write opens are counted, as the program spells it
//   TOLVAR_OPEN_GATE_NUMBER  which of them waits (1 when unset)
//   TOLVAR_OPEN_GATE_FOLDER  where the gate makes "waiting" when it holds the program, and where the
//                            test makes "go" to let it on (at most a minute later)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_int opensSeen;

static void waitAtTheGate(const char* path, int flags) {
    const char* gated = getenv("TOLVAR_OPEN_GATE_PATH");
    const char* folder = getenv("TOLVAR_OPEN_GATE_FOLDER");
    if (gated == NULL || folder == NULL || strcmp(path, gated) != 0 || (flags & O_ACCMODE) != O_RDWR) return;
    const char* number = getenv("TOLVAR_OPEN_GATE_NUMBER");
    if (atomic_fetch_add(&opensSeen, 1) + 1 != (number ? atoi(number) : 1)) return;
    char waiting[4096], go[4096];
    snprintf(waiting, sizeof waiting, "%s/waiting", folder);
    snprintf(go, sizeof go, "%s/go", folder);
    int (*realOpen)(const char*, int, ...) = dlsym(RTLD_NEXT, "open");
    const int made = realOpen(waiting, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) close(made);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int round = 0; round < 6000 && access(go, F_OK) != 0; ++round)
        nanosleep(&pause, NULL);
}

static mode_t modeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    waitAtTheGate(path, flags);
    int (*real)(const char*, int, ...) = dlsym(RTLD_NEXT, "open64");
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    waitAtTheGate(path, flags);
    int (*real)(const char*, int, ...) = dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}
