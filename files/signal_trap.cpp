#include "files/signal_trap.hpp"

#include <unistd.h>

#include <atomic>
#include <iterator>

namespace cuewright {

namespace {

constexpr int TRAPPED_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM,
                                   SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};
static_assert(std::size(TRAPPED_SIGNALS) == TRAPPED_SIGNAL_COUNT);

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

void remove_temporary_and_die(int signal_number) {
    // On a thread the toolkit started after the mask was given back (see block_trapped_signals),
    // or SIGPIPE on any thread, while the file cannot be left whole: left for the hold's end,
    // which raises it again.
    signal_trap.waiting.store(signal_number);
    if (signal_trap.holding.load()) {
        return;
    }
    if (signal_trap.armed.load(std::memory_order_acquire)) {
        char name[TEMPORARY_NAME_SIZE];
        format_temporary_name(signal_trap.number.load(std::memory_order_relaxed), name);
        unlinkat(signal_trap.folder.load(std::memory_order_relaxed), name, 0);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

sigset_t signals_to_block() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : TRAPPED_SIGNALS) {
        if (signal_number != SIGPIPE) {
            sigaddset(&blocked, signal_number);
        }
    }
    return blocked;
}

}  // namespace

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
    const sigset_t blocked = signals_to_block();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    return previous;
}

void restore_signal_mask(const sigset_t& mask) {
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

TrappedSignals::TrappedSignals() {
    struct sigaction handler {};
    handler.sa_handler = remove_temporary_and_die;
    sigfillset(&handler.sa_mask);  // no other signal's handler runs in between
    for (std::size_t i = 0; i < std::size(TRAPPED_SIGNALS); ++i) {
        sigaction(TRAPPED_SIGNALS[i], nullptr, &previous[i]);
        trapped[i] = (previous[i].sa_flags & SA_SIGINFO) == 0 && previous[i].sa_handler == SIG_DFL;
        if (trapped[i]) {
            sigaction(TRAPPED_SIGNALS[i], &handler, nullptr);
        }
    }
}

TrappedSignals::~TrappedSignals() {
    for (std::size_t i = 0; i < std::size(TRAPPED_SIGNALS); ++i) {
        if (trapped[i]) {
            sigaction(TRAPPED_SIGNALS[i], &previous[i], nullptr);
        }
    }
}

// SIGPIPE is blocked here too: on this thread it waits like the others.
HeldSignals::HeldSignals() {
    sigset_t blocked = signals_to_block();
    sigaddset(&blocked, SIGPIPE);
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
