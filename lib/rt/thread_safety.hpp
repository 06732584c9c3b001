#pragma once
// Locks the compiler checks (clang's thread-safety analysis, an error in every build): a mutex type that
// is a capability, its scoped guard, and the attributes that say what a field is guarded by and what a
// function needs held (REQUIRES) or must not be called under (EXCLUDES). Other compilers ignore them.
// Here, at the runtime's layer, so that every library above it guards its data with them.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZN_TSA(x) __attribute__((x))
#else
#define ZN_TSA(x)
#endif

#define CAPABILITY(x) ZN_TSA(capability(x))
#define SCOPED_CAPABILITY ZN_TSA(scoped_lockable)
#define GUARDED_BY(x) ZN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZN_TSA(pt_guarded_by(x))
#define REQUIRES(...) ZN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZN_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZN_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZN_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZN_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZN_TSA(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZN_TSA(no_thread_safety_analysis)

namespace zn::rt {

// std::mutex as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::shared_mutex as a capability.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope; unlock() lets it go early and lock() takes it again (a step between, or
// a std::condition_variable_any's wait).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriteLock() RELEASE() { mu_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReadLock() RELEASE() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace zn::rt
