#pragma once
// Loading a shared library by name at run time (dlopen): Linux names them by their ELF SONAME
// ("libgnutls.so.30"), macOS by their install name ("libgnutls.30.dylib"); the build supplies the names.

#include <string>

namespace zn::os {

// The library's handle, or nullptr with the system's reason in `why`.
void* open_library(const char* name, std::string& why);

// A symbol of an opened library, or nullptr.
void* library_symbol(void* library, const char* name);

}  // namespace zn::os
