// Clang's thread-safety attributes, behind macros that are empty for other
// compilers. A build with clang and -Wthread-safety checks them: a member
// marked GUARDED_BY(Mutex) is touched only with Mutex held, a function marked
// REQUIRES(Mutex) is called only with it held, one marked EXCLUDES(Mutex)
// only without it. The lock types that carry them are in platform/mutex.h.
#ifndef VOLO_PLATFORM_THREAD_ANNOTATIONS_H_
#define VOLO_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VOLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VOLO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability).
#define CAPABILITY(x) VOLO_THREAD_ANNOTATION(capability(x))
// A type whose instances hold a lock for their scope.
#define SCOPED_CAPABILITY VOLO_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(x) VOLO_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) VOLO_THREAD_ANNOTATION(pt_guarded_by(x))
// Locks taken in this order only.
#define ACQUIRED_BEFORE(...) VOLO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VOLO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock, and still holds it on return.
#define REQUIRES(...) VOLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the lock: the function takes it.
#define EXCLUDES(...) VOLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns holding it; RELEASE lets it go.
#define ACQUIRE(...) VOLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VOLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) VOLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) VOLO_THREAD_ANNOTATION(assert_capability(x))
// The function returns the given lock.
#define RETURN_CAPABILITY(x) VOLO_THREAD_ANNOTATION(lock_returned(x))
// The analysis cannot follow the function: each use says why.
#define NO_THREAD_SAFETY_ANALYSIS VOLO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VOLO_PLATFORM_THREAD_ANNOTATIONS_H_
