#include "os/memory.hpp"

#if defined(__APPLE__)

#include <malloc/malloc.h>

#include <functional>

namespace zn::os {

// macOS's allocator keeps no per-thread arenas of the kind glibc's does.
void limit_malloc_arenas() {}

namespace detail {

// The allocator's free pages go back to the system; the code's pages are the system's to manage.
std::size_t release_idle_pages(const std::function<void()>& after_scan) {
  ::malloc_zone_pressure_relief(nullptr, 0);
  if (after_scan) after_scan();
  return 0;
}

}  // namespace detail

std::size_t release_idle_pages() { return detail::release_idle_pages({}); }

}  // namespace zn::os

#endif
