// The functions of the C and maths libraries whose addresses SQLite keeps in tables (its system-call
// table and its SQL maths functions), reached through these forwarders in a Release link
// (`-Wl,--wrap=NAME` for each, CMakeLists.txt). An address of a shared library's function stored in
// the program's data is a relocation the loader resolves at every start, before `main`: it looked up
// 41 symbols, ran the maths library's processor checks and wrote two pages of the program's data,
// whatever the command. A forwarder's address is fixed at link time, and the call it makes is bound
// when first made.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>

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

ZN_FORWARD(double, trunc, (double x), (x))
ZN_FORWARD(double, exp, (double x), (x))
ZN_FORWARD(double, pow, (double x, double y), (x, y))
ZN_FORWARD(double, fmod, (double x, double y), (x, y))
ZN_FORWARD(double, acos, (double x), (x))
ZN_FORWARD(double, asin, (double x), (x))
ZN_FORWARD(double, atan, (double x), (x))
ZN_FORWARD(double, atan2, (double y, double x), (y, x))
ZN_FORWARD(double, cos, (double x), (x))
ZN_FORWARD(double, sin, (double x), (x))
ZN_FORWARD(double, tan, (double x), (x))
ZN_FORWARD(double, cosh, (double x), (x))
ZN_FORWARD(double, sinh, (double x), (x))
ZN_FORWARD(double, tanh, (double x), (x))
ZN_FORWARD(double, acosh, (double x), (x))
ZN_FORWARD(double, asinh, (double x), (x))
ZN_FORWARD(double, atanh, (double x), (x))
ZN_FORWARD(double, sqrt, (double x), (x))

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
  if (flags & MREMAP_FIXED) {
    va_list ap;
    va_start(ap, flags);
    new_address = va_arg(ap, void*);
    va_end(ap);
  }
  return __real_mremap(old_address, old_size, new_size, flags, new_address);
}
