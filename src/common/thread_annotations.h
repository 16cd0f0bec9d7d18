// Clang's thread-safety attributes under short names. Other compilers see
// nothing; clang builds check them with -Wthread-safety.
#pragma once

#if defined(__clang__)
// Under clang each macro below becomes a GNU attribute that -Wthread-safety analysis reads; on
// other compilers they expand to nothing, so annotated code compiles unchanged.
#define FM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FM_THREAD_ANNOTATION(x)
#endif

// Marks a class as a lock-like capability; x is the kind named in diagnostics.
#define CAPABILITY(x) FM_THREAD_ANNOTATION(capability(x))
// For RAII holders: construction counts as acquiring and destruction as releasing.
#define SCOPED_CAPABILITY FM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) FM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) FM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) FM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) FM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) FM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) FM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) FM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) FM_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function whose locking the checker cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS FM_THREAD_ANNOTATION(no_thread_safety_analysis)
