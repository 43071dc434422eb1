// Where one whole conversion's time goes, for bench/README.md's table of phases:
//   phases INPUT.mid OUTPUT_FOLDER
// runs the conversion as convert_cli does and prints the wall time of each phase. The product
// holds no clocks: the phase edges inside read_note_events and write_cue_sheet are the system
// calls it makes there, which this program wraps at link time (-Wl,--wrap, bench/CMakeLists.txt)
// to read the clock around them:
//   reading the file   read_note_events' start to the return of its last read();
//   the first pass     from there to the last madvise() after it, the timeline's large pages;
//   the merge          from there to the return of read_note_events (the file's bytes freed);
//   the rows           build_cue_rows; then the notes freed;
//   the writes         the time inside write() and sync_file_range() during write_cue_sheet;
//   the flush          the time inside fsync() (the sheet's and the folder's);
//   the rename         the time inside rename();
//   the old sheet's close  the time inside close() during write_cue_sheet: the descriptor of the
//                      sheet that the new one replaced is the last hold on its blocks once the
//                      rename has unlinked it, and closing it frees them;
//   the formatting     the rest of write_cue_sheet (with opening the temporary file).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/cue_sheet.hpp"
#include "convert/note_timeline.hpp"

namespace {

double now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// The clock readings of the wrapped calls: the one record of this program, written by the
// wrappers below (a single thread).
struct Readings {
    double last_read_end = 0;  // when the latest read() returned
    double last_madvise = 0;   // when the latest madvise() came
    double in_write = 0;       // seconds inside write() and sync_file_range()
    double in_fsync = 0;       // seconds inside fsync()
    double in_rename = 0;      // seconds inside rename()
    double in_close = 0;       // seconds inside close()
};
Readings readings;

}  // namespace

extern "C" {
ssize_t __real_read(int descriptor, void* buffer, size_t size);
ssize_t __real_write(int descriptor, const void* buffer, size_t size);
int __real_madvise(void* start, size_t size, int advice);
int __real_fsync(int descriptor);
int __real_rename(const char* from, const char* to);
int __real_sync_file_range(int descriptor, off_t offset, off_t size, unsigned int flags);
int __real_close(int descriptor);

ssize_t __wrap_read(int descriptor, void* buffer, size_t size) {
    const ssize_t got = __real_read(descriptor, buffer, size);
    readings.last_read_end = now();
    return got;
}

int __wrap_madvise(void* start, size_t size, int advice) {
    // The file's buffer is asked for between its reads, the first pass's words and the
    // timeline's after the last of them: the timeline's last.
    readings.last_madvise = now();
    return __real_madvise(start, size, advice);
}

ssize_t __wrap_write(int descriptor, const void* buffer, size_t size) {
    const double start = now();
    const ssize_t written = __real_write(descriptor, buffer, size);
    readings.in_write += now() - start;
    return written;
}

int __wrap_sync_file_range(int descriptor, off_t offset, off_t size, unsigned int flags) {
    const double start = now();
    const int result = __real_sync_file_range(descriptor, offset, size, flags);
    readings.in_write += now() - start;
    return result;
}

int __wrap_fsync(int descriptor) {
    const double start = now();
    const int result = __real_fsync(descriptor);
    readings.in_fsync += now() - start;
    return result;
}

int __wrap_close(int descriptor) {
    const double start = now();
    const int result = __real_close(descriptor);
    readings.in_close += now() - start;
    return result;
}

int __wrap_rename(const char* from, const char* to) {
    const double start = now();
    const int result = __real_rename(from, to);
    readings.in_rename += now() - start;
    return result;
}
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: phases INPUT.mid OUTPUT_FOLDER\n");
        return 2;
    }
    try {
        const double start = now();
        std::vector<cuewright::NoteEvent> note_events = cuewright::read_note_events(argv[1]);
        const double parsed = now();
        // Writing reads too (the umask, from /proc): the readings of the reading, as they are now.
        const Readings reading = readings;
        const std::vector<cuewright::CueRow> csv_rows = cuewright::build_cue_rows(note_events);
        const double rows_built = now();
        note_events = std::vector<cuewright::NoteEvent>();
        const double notes_freed = now();
        cuewright::write_cue_sheet(csv_rows, argv[1], argv[2]);
        const double written = now();
        const double writing = written - notes_freed;
        const double merge_start = reading.last_madvise > reading.last_read_end
                                       ? reading.last_madvise
                                       : reading.last_read_end;
        std::printf("read %.3f\nfirst_pass %.3f\nmerge %.3f\nrows %.3f\nfree %.3f\n",
                    reading.last_read_end - start, merge_start - reading.last_read_end,
                    parsed - merge_start, rows_built - parsed, notes_freed - rows_built);
        const double in_close = readings.in_close - reading.in_close;
        std::printf("formatting %.3f\nwrites %.3f\nflush %.3f\nrename %.3f\nclose %.3f\n",
                    writing - readings.in_write - readings.in_fsync - readings.in_rename - in_close,
                    readings.in_write, readings.in_fsync, readings.in_rename, in_close);
        std::printf("total %.3f\n", written - start);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "phases: %s\n", error.what());
        return 1;
    }
    return 0;
}
