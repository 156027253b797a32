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

// A member read or written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
#endif

// A lock that is taken before the ones named whenever it is held together with them.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) TW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

// A function called only with the locks held, or only without them.
#ifndef REQUIRES
#define REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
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
