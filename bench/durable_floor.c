/* The floors of a conversion: the least a run must do to read its MIDI file and leave a cue
 * sheet of a given size safely on disk,
 *   durable_floor INPUT BYTES OUTPUT [NOTES]
 * reads INPUT in 1 MiB pieces, writes BYTES bytes in 1 MiB pieces to a temporary file beside
 * OUTPUT (which exists already, as an older cue sheet does), fsyncs it, renames it over
 * OUTPUT and fsyncs the folder. With NOTES (the interface floor) it also fills, once, 32 bytes
 * of new memory a note before writing, asked for as transparent huge pages on Linux: the
 * least the timeline and the rows (16 bytes a note each) cost. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#define PIECE (1 << 20)
#define BYTES_PER_NOTE 32
#define HUGE_PAGE ((uintptr_t)2 << 20)

static int fail(const char* what) {
    perror(what);
    return 1;
}

/* New memory of size bytes, each written once; returns its first byte, for the caller to keep
 * alive, or NULL. */
static volatile unsigned char* touch_new_memory(size_t size) {
    unsigned char* block = malloc(size);
    if (block == NULL) {
        return NULL;
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t begin = ((uintptr_t)block + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = ((uintptr_t)block + size) & ~(HUGE_PAGE - 1);
    if (end > begin) {
        madvise((void*)begin, end - begin, MADV_HUGEPAGE);
    }
#endif
    memset(block, 1, size);
    return block;
}

int main(int argc, char** argv) {
    static char piece[PIECE];
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: durable_floor INPUT BYTES OUTPUT [NOTES]\n");
        return 2;
    }
    const int input = open(argv[1], O_RDONLY);
    if (input < 0) {
        return fail(argv[1]);
    }
    ssize_t got;
    while ((got = read(input, piece, PIECE)) > 0) {
    }
    if (got < 0 || close(input) != 0) {
        return fail(argv[1]);
    }
    if (argc == 5) {
        const size_t notes = (size_t)strtoull(argv[4], NULL, 10);
        volatile unsigned char* memory = touch_new_memory(notes * BYTES_PER_NOTE);
        if (memory == NULL || memory[0] != 1) {
            return fail("memory for the notes");
        }
    }

    char temporary[4096];
    char folder[4096];
    snprintf(temporary, sizeof temporary, "%s.tmp", argv[3]);
    snprintf(folder, sizeof folder, "%s", argv[3]);
    char* slash = strrchr(folder, '/');
    if (slash == NULL) {
        strcpy(folder, ".");
    } else {
        slash[slash == folder ? 1 : 0] = '\0';
    }
    const int output = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) {
        return fail(temporary);
    }
    memset(piece, 'x', PIECE);
    for (unsigned long long left = strtoull(argv[2], NULL, 10); left != 0;) {
        const size_t count = left < PIECE ? (size_t)left : PIECE;
        if (write(output, piece, count) != (ssize_t)count) {
            return fail(temporary);
        }
        left -= count;
    }
    if (fsync(output) != 0 || close(output) != 0 || rename(temporary, argv[3]) != 0) {
        return fail(temporary);
    }
    const int directory = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0 || fsync(directory) != 0 || close(directory) != 0) {
        return fail(folder);
    }
    return 0;
}
