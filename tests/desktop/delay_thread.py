"""Holds one thread of another process back each time it is woken, as a busy machine holds
back a woken thread that has to wait its turn for a processor, however busy or idle the
machine really is.

Usage: delay_thread.py THREAD SECONDS

THREAD is the thread's id. It is traced (ptrace) as that one thread, so the process's other
threads run as before: each time one of its waits on a futex (a condition variable, a
contended mutex) returns, the thread is stopped there for SECONDS before it goes on. Its
other system calls (a poll, a read) go on at once. Once it is held, the line "holding thread
THREAD" goes to standard output; when the thread ends, "held N times". Ends with status 0
when the thread has ended, 77 when the system does not let this process trace it (the reason
on standard error), 1 on any other error. Ended by a signal, it lets the thread go at once
(the system does that as the tracer goes).
"""

import ctypes
import os
import platform
import signal
import sys
import time

PTRACE_SYSCALL = 24
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
PTRACE_GET_SYSCALL_INFO = 0x420E
PTRACE_O_TRACESYSGOOD = 1
PTRACE_SYSCALL_INFO_ENTRY = 1
PTRACE_SYSCALL_INFO_EXIT = 2
WALL = 0x40000000
# struct ptrace_syscall_info: op (1 byte), 7 bytes, the instruction and stack pointers, then
# at an entry the call's number (8 bytes); 88 bytes in all.
SYSCALL_INFO_SIZE = 88
SYSCALL_NUMBER_OFFSET = 24
# futex's number on each architecture Debian builds for; elsewhere every call is held.
FUTEX = {"x86_64": 202, "aarch64": 98, "riscv64": 98, "loongarch64": 98, "ppc64le": 221,
         "ppc64": 221, "s390x": 238, "i686": 240, "i386": 240, "armv7l": 240,
         "mips64": 5194}.get(platform.machine())

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.restype = ctypes.c_long
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def ptrace(request, thread, address=None, data=None):
    if LIBC.ptrace(request, thread, address, data) == -1:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def hold(thread, seconds):
    try:
        ptrace(PTRACE_SEIZE, thread, None, PTRACE_O_TRACESYSGOOD)
    except OSError as error:
        print(f"delay_thread.py: cannot trace thread {thread}: {error.strerror}", file=sys.stderr)
        return 77
    # Stopped once, so that it is certainly held from here on.
    ptrace(PTRACE_INTERRUPT, thread)
    os.waitpid(thread, WALL)
    ptrace(PTRACE_SYSCALL, thread)
    print(f"holding thread {thread}", flush=True)
    info = ctypes.create_string_buffer(SYSCALL_INFO_SIZE)
    number = ctypes.c_uint64.from_buffer(info, SYSCALL_NUMBER_OFFSET)
    waiting = False
    held = 0
    while True:
        try:
            _, status = os.waitpid(thread, WALL)
        except ChildProcessError:
            break
        if not os.WIFSTOPPED(status):
            break
        stop_signal = os.WSTOPSIG(status)
        passed_on = 0
        try:
            if stop_signal == signal.SIGTRAP | 0x80:
                ptrace(PTRACE_GET_SYSCALL_INFO, thread, SYSCALL_INFO_SIZE, ctypes.addressof(info))
                if info.raw[0] == PTRACE_SYSCALL_INFO_ENTRY:
                    waiting = FUTEX is None or number.value == FUTEX
                elif info.raw[0] == PTRACE_SYSCALL_INFO_EXIT and waiting:
                    time.sleep(seconds)
                    held += 1
            elif status >> 16 == 0 and stop_signal != signal.SIGTRAP:
                # A signal meant for the thread goes on to it.
                passed_on = stop_signal
            ptrace(PTRACE_SYSCALL, thread, None, passed_on)
        except ProcessLookupError:
            # Killed meanwhile (the process ended): its end is still to be waited for.
            continue
    print(f"held {held} times", flush=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: delay_thread.py THREAD SECONDS")
    sys.exit(hold(int(sys.argv[1]), float(sys.argv[2])))
