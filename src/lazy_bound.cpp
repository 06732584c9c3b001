// What the program calls in the C and maths libraries without paying for it at every start, in a
// Release link (src/CMakeLists.txt, zn_link_lazy_bound):
// - The C library functions whose addresses SQLite keeps in its system-call table are reached through
//   forwarders (`-Wl,--wrap=NAME` for each). An address of a shared library's function stored in the
//   program's data is a relocation the loader resolves at every start, before `main`, writing a page
//   of the program's data; a forwarder's address is fixed at link time, and its call is bound when
//   first made.
// - The maths library is not loaded at start at all: every function of it the program calls is a stub
//   of the program's own that loads it on its first call (lazyload/stubs.hpp). Loading it cost every
//   start nine page faults and its processor checks, and no short command calls it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cerrno>
#include <cstdarg>

#if defined(__x86_64__) && defined(__linux__)
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "lazyload/stubs.hpp"
#endif

#define ZN_FORWARD(ret, name, params, args) \
  extern "C" ret __real_##name params;      \
  extern "C" ret __wrap_##name params { return __real_##name args; }

ZN_FORWARD(ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
ZN_FORWARD(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
ZN_FORWARD(int, close, (int fd), (fd))
ZN_FORWARD(int, rmdir, (const char* path), (path))
ZN_FORWARD(int, access, (const char* path, int mode), (path, mode))
ZN_FORWARD(int, unlink, (const char* path), (path))
ZN_FORWARD(uid_t, geteuid, (void), ())
ZN_FORWARD(ssize_t, readlink, (const char* path, char* buf, size_t n), (path, buf, n))
ZN_FORWARD(int, fchmod, (int fd, mode_t mode), (fd, mode))
ZN_FORWARD(int, mkdir, (const char* path, mode_t mode), (path, mode))
ZN_FORWARD(char*, getcwd, (char* buf, size_t n), (buf, n))
ZN_FORWARD(int, stat64, (const char* path, struct stat64* st), (path, st))
ZN_FORWARD(int, fstat64, (int fd, struct stat64* st), (fd, st))
ZN_FORWARD(int, lstat64, (const char* path, struct stat64* st), (path, st))
ZN_FORWARD(int, ftruncate64, (int fd, off64_t length), (fd, length))
ZN_FORWARD(ssize_t, pread64, (int fd, void* buf, size_t n, off64_t offset), (fd, buf, n, offset))
ZN_FORWARD(ssize_t, pwrite64, (int fd, const void* buf, size_t n, off64_t offset), (fd, buf, n, offset))
ZN_FORWARD(int, fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group))
ZN_FORWARD(void*, mmap64, (void* addr, size_t n, int prot, int flags, int fd, off64_t offset),
           (addr, n, prot, flags, fd, offset))
ZN_FORWARD(int, munmap, (void* addr, size_t n), (addr, n))

// The two that take a variable argument pass it on as the C library's own entry points read it.
extern "C" int __real_fcntl64(int fd, int cmd, ...);
extern "C" int __wrap_fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return __real_fcntl64(fd, cmd, arg);
}

extern "C" void* __real_mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...);
extern "C" void* __wrap_mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...) {
  void* new_address = nullptr;
#ifdef MREMAP_DONTUNMAP
  constexpr int kTakesAddress = MREMAP_FIXED | MREMAP_DONTUNMAP;  // the latter as a hint
#else
  constexpr int kTakesAddress = MREMAP_FIXED;
#endif
  if (flags & kTakesAddress) {
    va_list ap;
    va_start(ap, flags);
    new_address = va_arg(ap, void*);
    va_end(ap);
  }
  return __real_mremap(old_address, old_size, new_size, flags, new_address);
}

#if defined(__x86_64__) && defined(__linux__)

// Every maths library function the program calls (the link keeps the library among those loaded at
// start while one is missing here; the build checks that it is not).
#define ZN_LIBM_FUNCTIONS(X, p) \
  X(p, acos)                 \
  X(p, acosh)                \
  X(p, asin)                 \
  X(p, asinh)                \
  X(p, atan)                 \
  X(p, atan2)                \
  X(p, atanh)                \
  X(p, ceil)                 \
  X(p, cos)                  \
  X(p, cosh)                 \
  X(p, exp)                  \
  X(p, fegetround)           \
  X(p, fesetround)           \
  X(p, fmod)                 \
  X(p, log)                  \
  X(p, log10)                \
  X(p, modf)                 \
  X(p, pow)                  \
  X(p, sin)                  \
  X(p, sinh)                 \
  X(p, sqrt)                 \
  X(p, tan)                  \
  X(p, tanh)                 \
  X(p, trunc)

ZN_LAZY_DEFINE(libm, ZN_LIBM_FUNCTIONS)

namespace {

std::once_flag libm_loaded;
const auto& kLibmSymbols = zn_libm_symbols;

[[noreturn]] void libm_failed(const char* what, const char* why) {
  std::string line = std::string("zephanor-network: loading the maths library: ") + what + ": " +
                     (why ? why : "unknown error") + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

void load_libm() {
  void* handle = ::dlopen(ZN_LIBM_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) libm_failed(ZN_LIBM_SONAME, ::dlerror());
  void* found[std::size(kLibmSymbols)];
  for (std::size_t i = 0; i < std::size(kLibmSymbols); ++i)
    if (!(found[i] = ::dlsym(handle, kLibmSymbols[i].name))) libm_failed(kLibmSymbols[i].name, "missing");
  for (std::size_t i = 0; i < std::size(kLibmSymbols); ++i)
    __atomic_store_n(kLibmSymbols[i].slot, found[i], __ATOMIC_RELEASE);
}

}  // namespace

// The maths library cannot be missing where the C library is: a failure ends the process with a line.
// The caller sees its function's errno only: what loading set is put back.
extern "C" void zn_libm_load_from_stub() noexcept {
  const int saved = errno;
  std::call_once(libm_loaded, load_libm);
  errno = saved;
}

#endif
