// The maths library is not loaded at start in a Release link (src/CMakeLists.txt): every function of
// it the program calls is a stub of the program's own that loads it on its first call
// (lazyload/stubs.hpp). Loading it cost every start nine page faults and its processor checks, and no
// short command calls it.
#include <unistd.h>

#include <cerrno>

#if defined(__x86_64__) && defined(__linux__)
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "lazyload/stubs.hpp"
#endif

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
