// Mutexes whose locking discipline the compiler can check. Members are
// annotated GUARDED_BY(mu_); functions that expect a lock held are annotated
// REQUIRES(mu_) (or REQUIRES_SHARED) and, by convention, end in "Locked".
// With clang, -Wthread-safety reports violations; elsewhere the annotations
// compile to nothing.
//
// Mutex and SharedMutex are thin wrappers over the standard ones and are as
// thread-safe as those.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TRAWLD_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define TRAWLD_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) TRAWLD_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY TRAWLD_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) TRAWLD_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) TRAWLD_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TRAWLD_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TRAWLD_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TRAWLD_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TRAWLD_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TRAWLD_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TRAWLD_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TRAWLD_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TRAWLD_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TRAWLD_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TRAWLD_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TRAWLD_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TRAWLD_THREAD_ANNOTATION_(assert_capability(x))
#define RETURN_CAPABILITY(x) TRAWLD_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TRAWLD_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace trawld::base {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For condition variables, which need the standard type.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// A reader/writer lock: any number of readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds the write side of a SharedMutex for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds the read side of a SharedMutex for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace trawld::base
