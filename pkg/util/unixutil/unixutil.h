// Signals by name and number, liveness of a pid, and close-on-exec marking.
//
// A signal is its platform number; "no signal" is std::nullopt. The name table
// is Linux's own (SIGHUP ... SIGSYS, one name per number, with this
// architecture's numbers); real-time signals have no names and are written as
// numbers.
//
// Every function here is stateless and may run on any thread. None of them
// sends a signal to anything but the one process named by a pid above 0: a pid
// of 0 or below (which the kernel reads as a process group or "every process")
// is never passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace unixutil {

// The error of a signal sent to a process that has already ended
// ("process already finished"); compare with Error::Is.
const base::Error& ErrProcessDone();

// Trims white space and upper-cases the text (ASCII letters). A decimal integer (sign
// allowed) above 0 is that signal number, named or not; 0 or below is none.
// Otherwise "SIG" is put in front unless present and the name is looked up in
// the table; an unknown name, or a number too large for a signal, is none.
std::optional<int> ParseSignal(std::string_view text);

// "SIGTERM" for 15; the decimal number for a signal without a name; the empty
// text for none.
std::string GetSignalName(std::optional<int> sig);

// True when signal 0 can be sent to the pid, or is refused only for lack of
// permission (the process exists but belongs to someone else). False for pids
// below 1, pids outside the platform's pid range, and processes that are gone.
// Sends no real signal.
bool IsPidRunning(int64_t pid);

// Parses sigName with ParseSignal and sends that signal to the pid.
// Errors: "unsupported or invalid signal %q" (the text as given) for a name
// that does not parse; "process %d not found: invalid pid" for a pid below 1 or
// outside the pid range; ErrProcessDone when the process no longer exists;
// otherwise the system's error text (e.g. "operation not permitted").
base::Result<> SendSignalByName(int64_t pid, std::string_view sigName);

// Sets FD_CLOEXEC on the descriptor; a failure (e.g. a closed descriptor) is
// ignored.
void SetCloseOnExec(int fd);

}  // namespace unixutil
