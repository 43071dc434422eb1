// Taking a temporary file away when a signal ends the process, and holding the signals back
// while a file cannot be left whole.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace cuewright {

// The temporary file's name for a number: ".cuewright-<16 hex digits>.tmp", a short hidden
// one whatever the name it stands in for. Safe in a signal handler.
inline constexpr std::size_t TEMPORARY_NAME_SIZE = sizeof ".cuewright-0123456789abcdef.tmp";
void format_temporary_name(std::uint64_t number, char (&name)[TEMPORARY_NAME_SIZE]) noexcept;

// Blocks, for the calling thread and so for the threads it starts until restore_signal_mask
// gives it back the mask it returns, the trapped signals that come to the process as a whole
// (all but SIGPIPE, which comes to the thread whose write found the pipe closed, whatever the
// others' masks). The program blocks them before the toolkit starts its threads and then
// unblocks them on the main thread alone, which takes them and holds them while the file
// cannot be left whole.
sigset_t block_trapped_signals();
void restore_signal_mask(const sigset_t& mask);

// While it lives, each signal whose default action ends the process and that can be caught
// (SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
// SIGXCPU) removes the armed temporary file and then ends the process as it would have. Those
// ignored or caught are their owner's business and stay as they are. Not reentrant: one at a
// time in the process.
inline constexpr std::size_t TRAPPED_SIGNAL_COUNT = 11;
struct TrappedSignals {
    TrappedSignals();
    ~TrappedSignals();
    TrappedSignals(const TrappedSignals&) = delete;
    TrappedSignals& operator=(const TrappedSignals&) = delete;

    struct sigaction previous[TRAPPED_SIGNAL_COUNT];
    bool trapped[TRAPPED_SIGNAL_COUNT];
};

// Holds the trapped signals back while it lives: blocked on this thread, and left waiting by
// the handler on any other; at its end they come in as usual.
struct HeldSignals {
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    sigset_t unblocked;
};

// Tells the handler which file to take away: the one named for number in folder (a
// descriptor). Called while the signals are held, before the file is created.
void arm_temporary(int folder, std::uint64_t number) noexcept;
// The handler takes no file away from now on. Called while the signals are held.
void disarm_temporary() noexcept;

}  // namespace cuewright
