// The text of a stack that CaptureStack (result.h) captured.
//
// Thread safety: FormatFrames may run in any number of threads at once. Not
// for a signal handler: it allocates.
#pragma once

#include <string>
#include <vector>

namespace base {

// Text of captured frames, one line per frame: "  #<n> <function>+0x<offset>
// [<address>]", the function named from the program file's own symbol table
// (a static program has no dynamic one, but keeps that one), demangled. A
// frame in no function of the program's file (a shared library's, or every
// frame of a stripped program) is "  #<n> <module>(+0x<offset>) [<address>]"
// as the dynamic linker describes it, else "  #<n> <address>". No frames:
// "  (no frames)\n". The program's file is read once, at the first call.
std::string FormatFrames(const std::vector<void*>& frames);

}  // namespace base
