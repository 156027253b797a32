// Clang's thread-safety attributes as macros: which lock guards a member, which lock a function
// needs, takes or gives back. Built with -Wthread-safety, clang checks every access of a guarded
// member and every call of an annotated function against the locks held at that point. Other
// compilers see nothing: each macro is empty there.
#pragma once

#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks (Mutex), or that holds one for its lifetime (MutexLock).
#ifndef CAPABILITY
#define CAPABILITY(x) TW_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)
#endif

// A member read or written only with the lock held; for a pointer, what it points to.
#ifndef GUARDED_BY
#define GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// The order of two locks that may be held together.
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) TW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) TW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

// A function called only with the locks held, or only without them.
#ifndef REQUIRES
#define REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) TW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// A function that takes the locks and returns holding them, or gives back locks it was called
// with; without arguments, the object itself (a lock's own lock and unlock).
#ifndef ACQUIRE
#define ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) TW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

// A function that checks at run time that the lock is held, and tells the analysis so.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) TW_THREAD_ANNOTATION(assert_capability(x))
#endif
// A function that returns a reference to the lock.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) TW_THREAD_ANNOTATION(lock_returned(x))
#endif

// Turns the analysis off for one function, where its locking is beyond what it can follow.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
