// Annotations that tell clang's thread-safety analysis which mutex guards which member and which functions
// expect a lock held; the clang build checks every access with -Wthread-safety. Other compilers see nothing.
//
//   util::Mutex mutex_;
//   std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
//   void evict() REQUIRES(mutex_);
//   ...
//   util::Lock lock(mutex_);
//
// A lambda that runs with the lock held (a condition variable's predicate) says so with REQUIRES(mutex_).
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DALMET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DALMET_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DALMET_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DALMET_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DALMET_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DALMET_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DALMET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DALMET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DALMET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DALMET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DALMET_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DALMET_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DALMET_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace util {

// std::mutex as a capability the analysis knows (libstdc++'s carries no annotations).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // For a condition variable, which waits on the mutex itself.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, like std::lock_guard; unlock() and lock() let go of it for a stretch and take
// it back, like std::unique_lock.
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable over a Mutex the caller holds (through a Lock); the mutex is held again on return.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  template <class Predicate>
  void wait(Mutex& mutex, Predicate ready) REQUIRES(mutex) {
    std::unique_lock held(mutex.native(), std::adopt_lock);
    cv_.wait(held, std::move(ready));
    held.release();
  }

 private:
  std::condition_variable cv_;
};

}  // namespace util
