# Compiles PROBE, which holds a lock violation, with the thread-safety
# analysis as errors; succeeds (and writes STAMP) only when the compiler
# rejects it for that reason.
execute_process(
  COMMAND ${CXX} -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I${SOURCE_DIR} ${PROBE}
  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "${PROBE} compiled: the thread-safety analysis no longer sees the lock annotations")
endif()
if(NOT err MATCHES "requires holding mutex 'mu_'")
  message(FATAL_ERROR "${PROBE} failed for another reason than the lock violation:\n${err}")
endif()
file(TOUCH ${STAMP})
