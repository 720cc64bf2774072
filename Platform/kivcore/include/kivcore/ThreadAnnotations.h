/// @file
/// Lock rules the compiler checks: clang's thread-safety attributes under
/// short names, for kivcore's locks and the data they guard.
///
/// @code{.cpp}
///   kivcore::threads::RecursiveMutex mMutex;
///   int mCount KIV_GUARDED_BY(mMutex);
///   void Bump() KIV_REQUIRES(mMutex);   // the caller holds mMutex
/// @endcode
///
/// Clang with -Wthread-safety reports a guarded member read or written
/// without its lock, a call that needs a lock made without it, and a lock
/// held on one way out of a scope but not another. Under other compilers the
/// macros expand to nothing.
#pragma once

#if defined(__clang__)
/// One clang attribute (the macros below are made of it).
#define KIV_THREAD_ANNOTATION(inAttribute) __attribute__((inAttribute))
#else
/// Nothing: only clang checks the rules.
#define KIV_THREAD_ANNOTATION(inAttribute)
#endif

/// A class whose objects are locks (x names the kind in reports: "mutex").
#define KIV_CAPABILITY(x) KIV_THREAD_ANNOTATION(capability(x))
/// A class that holds a lock for its own lifetime (ScopedLock, ScopedUnlock).
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)
/// A member read and written only with the lock x held.
#define KIV_GUARDED_BY(x) KIV_THREAD_ANNOTATION(guarded_by(x))
/// A function called only with the locks named held, and returning with them held.
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// A function that takes the locks named (or the object's own lock) and returns holding them.
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// A function that lets go of the locks named (or the object's own lock).
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
