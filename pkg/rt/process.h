// Process-wide signal state.
#pragma once

namespace rt {

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket
// fails with EPIPE instead of ending the process. Every role calls it first
// thing in main. Idempotent, thread-safe. A child started with
// base::Spawn gets every signal back at its default.
void IgnoreSigpipe();

}  // namespace rt
