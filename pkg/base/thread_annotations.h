// Clang's thread-safety annotations: the lock rules of a type, written where
// the compiler checks them (-Wthread-safety, on in the fuzz build). Under g++
// they expand to nothing.
//
//   mutable base::Mutex mu_;
//   std::map<std::string, Route> routes_ GUARDED_BY(mu_);
//   void bindRoute_withLock(const std::string& id) REQUIRES(mu_);
//   void Close() EXCLUDES(mu_);
//
// A function whose name ends in _withLock runs with the lock of its object
// held and says so with REQUIRES. A lambda run under the lock says so too:
//   auto ready = [&]() REQUIRES(mu_) { return !queue_.empty(); };
#pragma once

#if defined(__clang__)
#define KUV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KUV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (x names the kind: "mutex").
#ifndef CAPABILITY
#define CAPABILITY(x) KUV_THREAD_ANNOTATION(capability(x))
#endif

// An object that holds a lock from its construction to its destruction.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY KUV_THREAD_ANNOTATION(scoped_lockable)
#endif

// The field is read and written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) KUV_THREAD_ANNOTATION(guarded_by(x))
#endif

// What the pointer (or smart pointer) points to is used only with the lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) KUV_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// Lock order: this lock is taken after (before) the ones named.
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) KUV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) KUV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

// The caller holds the locks named.
#ifndef REQUIRES
#define REQUIRES(...) KUV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

// The caller must not hold the locks named (the function takes them).
#ifndef EXCLUDES
#define EXCLUDES(...) KUV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// The function takes (gives up) the locks named, or its own object when none is.
#ifndef ACQUIRE
#define ACQUIRE(...) KUV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) KUV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

// The function takes the lock when it returns the value given first.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) KUV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

// The function checks that the lock is held, and the analysis takes it as held afterwards.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) KUV_THREAD_ANNOTATION(assert_capability(x))
#endif

// The function returns a reference to the lock named.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) KUV_THREAD_ANNOTATION(lock_returned(x))
#endif

// The function is not checked: for the few whose locking the analysis cannot
// follow. Say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS KUV_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
