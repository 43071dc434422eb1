// Taking a temporary file away when a signal ends the process, and holding the signals back
// while a file cannot be left whole.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cuewright {

// The temporary file's name for a number: ".cuewright-<16 hex digits>.tmp", a short hidden
// one whatever the name it stands in for. Safe in a signal handler.
inline constexpr std::size_t TEMPORARY_NAME_SIZE = sizeof ".cuewright-0123456789abcdef.tmp";
void format_temporary_name(std::uint64_t number, char (&name)[TEMPORARY_NAME_SIZE]) noexcept;

// The trapped signals, those whose default action ends the process and that can be caught:
// every number from 1 to the last real-time one (SIGRTMAX) that the C library lets a program
// catch (not those it keeps for itself), less SIGKILL and SIGSTOP, the other stops (SIGTSTP,
// SIGTTIN, SIGTTOU) and those ignored by default (SIGCHLD, SIGCONT, SIGURG, SIGWINCH; on macOS
// SIGIO and SIGINFO too). Made from the numbers, so that a signal the system adds is trapped
// too.
bool is_trapped_signal(int signal_number) noexcept;
std::vector<int> trapped_signals();  // in increasing order

// Blocks, for the calling thread and so for the threads it starts until restore_signal_mask
// gives it back the mask it returns, the trapped signals that come to the process as a whole
// (not SIGPIPE, nor the faults SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGSYS, which the
// kernel gives the thread that caused them, whatever the others' masks, and which, blocked,
// would end the process without its handler). The program blocks them before the toolkit
// starts its threads and then unblocks them on the main thread alone, which takes them and
// holds them while the file cannot be left whole.
sigset_t block_trapped_signals();
void restore_signal_mask(const sigset_t& mask);

// While it lives, each trapped signal removes the armed temporary file and then ends the
// process as it would have. Those ignored or caught are their owner's business and stay as
// they are. Not reentrant: one at a time in the process.
struct TrappedSignals {
    TrappedSignals();
    ~TrappedSignals();
    TrappedSignals(const TrappedSignals&) = delete;
    TrappedSignals& operator=(const TrappedSignals&) = delete;

    struct sigaction previous[NSIG];  // by signal number
    bool trapped[NSIG];
};

// Holds the trapped signals back while it lives: blocked on this thread, and left waiting by
// the handler on any other; at its end they come in as usual. A fault that really happens (a
// bad address, an illegal instruction, a call refused by a seccomp filter), and the process's
// own abort, cannot wait, since the thread cannot go on: they take the file away and end the
// process at once. Sent by another process, they wait as the others do.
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
