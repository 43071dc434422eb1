#include "files/signal_trap.hpp"

#include <unistd.h>

#include <atomic>

namespace cuewright {

namespace {

// The highest signal number: the last real-time one where there are such.
int last_signal() noexcept {
#if defined(SIGRTMAX)
    return SIGRTMAX < NSIG ? SIGRTMAX : NSIG - 1;
#else
    return NSIG - 1;
#endif
}

// The kernel gives these to the thread whose instruction caused them; blocked, such a fault
// ends the process at once, without its handler.
bool is_fault_signal(int signal_number) noexcept {
    return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE ||
           signal_number == SIGILL || signal_number == SIGTRAP || signal_number == SIGSYS;
}

// What the signal handler works from. A handler can reach nothing but process-wide state, so
// this is the program's one mutable global. Each field is an atomic, so the handler never
// reads one while it is being written; the file's folder and number are stored before armed
// (release) and read only after it (acquire), and are changed only while armed is false and
// the signals are held.
struct SignalTrap {
    std::atomic<int> folder{-1};           // the descriptor of the temporary file's folder
    std::atomic<std::uint64_t> number{0};  // the temporary file's name, by its number
    std::atomic<bool> armed{false};        // a temporary file may stand there
    std::atomic<bool> holding{false};      // the file cannot be left whole just now
    std::atomic<int> waiting{0};           // a signal that came on another thread meanwhile
};
// Lock-free, and so safe to touch in a handler.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// Constant-initialised: ready for a replace made while other files are still being initialised.
constinit SignalTrap signal_trap{};

// Sent by a process (kill, sigqueue, tgkill, raise), as against raised by the kernel for what
// the thread did.
bool was_sent(const siginfo_t* info) noexcept {
#if defined(SI_TKILL)
    if (info->si_code == SI_TKILL) {
        return true;
    }
#endif
    return info->si_code == SI_USER || info->si_code == SI_QUEUE;
}

// A fault that really happened, or the process's own abort, cannot wait for the hold's end:
// the thread cannot go on (a bad address would only fault again).
bool can_wait(int signal_number, const siginfo_t* info) noexcept {
    if (is_fault_signal(signal_number)) {
        return was_sent(info);
    }
    return signal_number != SIGABRT || !was_sent(info) || info->si_pid != getpid();
}

void remove_temporary_and_die(int signal_number, siginfo_t* info, void* /*context*/) {
    // On a thread the toolkit started after the mask was given back (see block_trapped_signals),
    // or SIGPIPE or a sent fault on any thread, while the file cannot be left whole: left for
    // the hold's end, which raises it again.
    if (can_wait(signal_number, info)) {
        signal_trap.waiting.store(signal_number);
        if (signal_trap.holding.load()) {
            return;
        }
    }
    if (signal_trap.armed.load(std::memory_order_acquire)) {
        char name[TEMPORARY_NAME_SIZE];
        format_temporary_name(signal_trap.number.load(std::memory_order_relaxed), name);
        unlinkat(signal_trap.folder.load(std::memory_order_relaxed), name, 0);
    }
    // Blocked until the handler returns: then it ends the process as it would have.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The trapped signals a thread may block: all but the faults, and, for the threads the toolkit
// starts, SIGPIPE. Nothing here, nor in setting the trap, allocates: a failed allocation must
// not keep the temporary file from being taken away.
sigset_t signals_to_block(bool with_broken_pipe) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number = 1; signal_number <= last_signal(); ++signal_number) {
        if (is_trapped_signal(signal_number) && !is_fault_signal(signal_number) &&
            (with_broken_pipe || signal_number != SIGPIPE)) {
            sigaddset(&blocked, signal_number);
        }
    }
    return blocked;
}

}  // namespace

bool is_trapped_signal(int signal_number) noexcept {
    if (signal_number < 1 || signal_number > last_signal()) {
        return false;
    }
    switch (signal_number) {
        case SIGKILL:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
#if defined(__APPLE__)
        case SIGIO:
        case SIGINFO:
#endif
            return false;
        default:
            break;
    }
    // The C library refuses the numbers it keeps for itself (glibc's first two real-time ones).
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0;
}

std::vector<int> trapped_signals() {
    std::vector<int> numbers;
    for (int signal_number = 1; signal_number <= last_signal(); ++signal_number) {
        if (is_trapped_signal(signal_number)) {
            numbers.push_back(signal_number);
        }
    }
    return numbers;
}

void format_temporary_name(std::uint64_t number, char (&name)[TEMPORARY_NAME_SIZE]) noexcept {
    constexpr char PREFIX[] = ".cuewright-";
    constexpr char SUFFIX[] = ".tmp";
    constexpr char DIGITS[] = "0123456789abcdef";
    std::size_t at = 0;
    for (char c : PREFIX) {
        if (c != '\0') {
            name[at++] = c;
        }
    }
    for (int shift = 60; shift >= 0; shift -= 4) {
        name[at++] = DIGITS[(number >> shift) & 0xF];
    }
    for (char c : SUFFIX) {
        name[at++] = c;  // the NUL at its end included
    }
}

sigset_t block_trapped_signals() {
    const sigset_t blocked = signals_to_block(false);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    return previous;
}

void restore_signal_mask(const sigset_t& mask) {
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

TrappedSignals::TrappedSignals() : previous{}, trapped{} {
    struct sigaction handler {};
    handler.sa_sigaction = remove_temporary_and_die;
    handler.sa_flags = SA_SIGINFO;
    sigfillset(&handler.sa_mask);  // no other signal's handler runs in between
    for (int signal_number = 1; signal_number <= last_signal(); ++signal_number) {
        if (!is_trapped_signal(signal_number)) {
            continue;
        }
        struct sigaction& before = previous[signal_number];
        sigaction(signal_number, nullptr, &before);
        trapped[signal_number] =
            (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL;
        if (trapped[signal_number]) {
            sigaction(signal_number, &handler, nullptr);
        }
    }
}

TrappedSignals::~TrappedSignals() {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (trapped[signal_number]) {
            sigaction(signal_number, &previous[signal_number], nullptr);
        }
    }
}

// SIGPIPE is blocked here too: on this thread it waits like the others.
HeldSignals::HeldSignals() {
    const sigset_t blocked = signals_to_block(true);
    pthread_sigmask(SIG_BLOCK, &blocked, &unblocked);
    signal_trap.holding.store(true);
}

HeldSignals::~HeldSignals() {
    signal_trap.holding.store(false);
    restore_signal_mask(unblocked);
    if (const int signal_number = signal_trap.waiting.exchange(0)) {
        raise(signal_number);
    }
}

void arm_temporary(int folder, std::uint64_t number) noexcept {
    signal_trap.folder.store(folder, std::memory_order_relaxed);
    signal_trap.number.store(number, std::memory_order_relaxed);
    signal_trap.armed.store(true, std::memory_order_release);
}

void disarm_temporary() noexcept {
    signal_trap.armed.store(false, std::memory_order_release);
}

}  // namespace cuewright
