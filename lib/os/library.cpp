#include "os/library.hpp"

#include <dlfcn.h>

namespace zn::os {

// dlopen and dlsym are POSIX and the same on Linux and macOS; only the names passed differ.
void* open_library(const char* name, std::string& why) {
  void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    why = e ? e : "unknown error";
  }
  return h;
}

void* library_symbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace zn::os
