#pragma once
// Keeping a long-lived process's resident memory close to what it uses while idle.

#include <cstddef>
#include <functional>

namespace zn::os {

// One malloc arena for the whole process (call before the first thread starts): otherwise every thread
// that allocates gets one of its own (up to eight per processor), each keeping what it freed and
// costing a 64 MiB mapping and the pages it touches. This program's threads seldom allocate at the
// same moment, and small blocks come first from each thread's own cache of freed ones; with one arena,
// what one thread frees serves the others. glibc's allocator only; elsewhere it does nothing.
void limit_malloc_arenas();

// Gives back what the start touched and no longer uses: free heap pages (malloc_trim) and the
// page-table entries of read-only file mappings that hold no private copy (the program's code and
// constants, the shared libraries'), so that they count again only once used. Those pages stay in the
// page cache, and touching them again is a minor fault. Only the read-only segments of loaded objects
// are released, not other file mappings: see the source. Returns the bytes of mappings released.
// On macOS only the allocator's free pages are given back (no count: 0).
std::size_t release_idle_pages();

namespace detail {
// The same, with `after_scan` run between reading the process's mappings and releasing them (tests).
std::size_t release_idle_pages(const std::function<void()>& after_scan);
}  // namespace detail

}  // namespace zn::os
