// Process-wide signal state.
#pragma once

namespace rt {

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket
// fails with EPIPE instead of ending the process. Every role calls it first
// thing in main. Idempotent, thread-safe.
void IgnoreSigpipe();

// For a freshly forked child, between fork and exec: puts every catchable
// signal back to its default disposition and unblocks all signals, so the new
// program does not inherit SIGPIPE ignored or signals the parent's threads
// kept blocked (SIGUSR1 for the dump thread). Async-signal-safe: calls only
// sigaction and sigprocmask, allocates nothing, takes no lock.
void ResetSignalsForChild();

}  // namespace rt
