// The job manager process: one per job, detached from whoever started it. It
// runs the job's command (JobCmd), keeps its output (StreamManager), takes its
// input through a reorder queue and serves the job RPC commands to the
// connections accepted on its job socket. This is its start-up: the job it
// serves is a JobManager (jobmanager.h), each connection a MainServerConn
// (mainserverconn.h), and the loop that carries them a JobLoop (jobloop.h).
//
//   return jobmanager::RunJobManager(jobId, clientId);  // the command's run hook; returns only on failure
//
// Contract:
// - Start-up, in order: ids, VORNTERM_PUBLICKEY, the "Vorn-JobAccessToken:"
//   line on standard input (5 s), descriptor 3, then the set-up; the
//   readiness line "Vorn-JobManagerStart" goes to descriptor 3 only once the
//   job socket listens. Then the process daemonises in place (same pid and
//   directory) and serves until a signal ends it.
// - The socket directory must be a real directory of ours without group or
//   other access (tightened when it is ours); the socket is 0600, and a peer
//   of another uid is closed at once.
// - Tokens and the token line never appear in a log or an error text.
// - A job manager for a job whose manager still answers on its socket fails
//   with "job manager for job <id> is already running" and touches nothing.
// - Accepting goes on after running out of descriptors, buffers or memory:
//   the loop waits unixutil::kAcceptBackoffMin, doubling up to
//   unixutil::kAcceptBackoffMax, and
//   logs once per run of failures. Any other accept error ends the loop.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/rt/context.h"

namespace jobmanager {

inline constexpr std::string_view kJobAccessTokenPrefix = "Vorn-JobAccessToken:";
inline constexpr std::string_view kJobManagerStartLine = "Vorn-JobManagerStart\n";

// Reads the token line from r within ctx.
base::Result<std::string> readJobAuthToken(const rt::Context& ctx, std::shared_ptr<base::Reader> r);

// Makes dir (0700) or checks the one there: a directory (not a link) owned by
// uid without group/other bits; an own one with them is tightened. Else
// "%q is not a private directory of this user (owner uid %d)", naming the
// owner of what is there (the text ends before the owner when it cannot be
// read).
base::Result<> EnsurePrivateDir(const std::string& dir, uid_t uid);

// Sets up the job and writes the start line to readyFd, which it then
// closes. On a failure readyFd stays open, so the pipe ends only when the
// process does: after its error is on stderr, which the connection server
// reads once the pipe has ended.
base::Result<> SetupJobManager(const std::string& clientId, const std::string& jobId, const std::string& publicKey,
                               const std::string& jobAuthToken, int readyFd);

// The run hook of `kuv jobmanager`; returns only with a start-up failure.
base::Result<> RunJobManager(const std::string& jobId, const std::string& clientId);

}  // namespace jobmanager
