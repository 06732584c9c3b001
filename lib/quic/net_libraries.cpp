#include "quic/net_libraries.hpp"

#include "os/library.hpp"
#include "quic/net_functions.hpp"
#include "rt/error.hpp"

#if ZN_LAZY_NET_LIBS


#include <mutex>
#include <string>

namespace zn::quic {

namespace detail {
NetFunctions net_functions;
std::atomic<bool> net_functions_ready{false};
}  // namespace detail

namespace {

// The libraries' names as the program was linked against them (set by the build).
const char* const kLibraries[] = {ZN_NET_LIBRARIES};

std::once_flag loaded;
std::string failure;  // written once under `loaded`
void* (*malloc_fn)(std::size_t) = nullptr;
void (*free_fn)(void*) = nullptr;

void load() {
  void* handles[std::size(kLibraries)] = {};
  for (std::size_t i = 0; i < std::size(kLibraries); ++i) {
    std::string why;
    handles[i] = os::open_library(kLibraries[i], why);
    if (!handles[i]) {
      failure = std::string("loading ") + kLibraries[i] + ": " + why;
      return;
    }
  }
  auto find = [&](const char* name) -> void* {
    for (void* h : handles)
      if (void* p = os::library_symbol(h, name)) return p;
    failure = std::string("loading the network libraries: ") + name + " is missing";
    return nullptr;
  };
  NetFunctions found;
#define ZN_NET_FIND(name) \
  if (!(found.name = reinterpret_cast<decltype(found.name)>(find(#name)))) return;
  ZN_NET_FUNCTIONS(ZN_NET_FIND)
#undef ZN_NET_FIND
  auto* malloc_var = static_cast<void* (**)(std::size_t)>(find("gnutls_malloc"));
  auto* free_var = static_cast<void (**)(void*)>(find("gnutls_free"));
  if (!malloc_var || !free_var) return;
  malloc_fn = *malloc_var;
  free_fn = *free_var;
  // Published only when all are found: after a failure every use throws the same.
  detail::net_functions = found;
  detail::net_functions_ready.store(true, std::memory_order_release);
}

}  // namespace

void load_net_libraries() {
  std::call_once(loaded, load);
  if (!failure.empty()) throw Error(failure);
}

void* tls_malloc(std::size_t size) { return malloc_fn(size); }

void tls_free(void* p) { free_fn(p); }

}  // namespace zn::quic

#else  // linked against the libraries directly

namespace zn::quic {

namespace detail {
#define ZN_NET_ADDRESS(name) &::name,
NetFunctions net_functions{ZN_NET_FUNCTIONS(ZN_NET_ADDRESS)};
#undef ZN_NET_ADDRESS
std::atomic<bool> net_functions_ready{true};
}  // namespace detail

void load_net_libraries() {}

void* tls_malloc(std::size_t size) { return gnutls_malloc(size); }

void tls_free(void* p) { gnutls_free(p); }

}  // namespace zn::quic

#endif
