// Linked into the program only in the ThreadSanitizer build. Its end-to-end
// tests start kuv with an environment of their own (so TSAN_OPTIONS does not
// reach it), and a job manager's standard error is its log, which nobody
// reads: the reports go to files under the build directory instead
// (KUV_TSAN_LOG_PATH.<pid>), which scripts/test looks for.
extern "C" const char* __tsan_default_options() { return "log_path=" KUV_TSAN_LOG_PATH " second_deadlock_stack=1"; }
