#pragma once
// Keeping a long-lived process's resident memory close to what it uses while idle.

#include <cstddef>
#include <functional>

namespace zn::util {

// Caps malloc's arenas: otherwise every thread that allocates gets one of its own (up to eight per
// processor), each keeping what it freed. A process of one worker or none keeps the one arena: its threads
// seldom allocate at the same moment, and a second arena costs a short command a 64 MiB mapping and
// the pages it touches. Call before the first thread starts.
void limit_malloc_arenas(unsigned workers);

// Gives back what the start touched and no longer uses: free heap pages (malloc_trim) and the
// page-table entries of read-only file mappings that hold no private copy (the program's code and
// constants, the shared libraries'), so that they count again only once used. Those pages stay in the
// page cache, and touching them again is a minor fault. Only the read-only segments of loaded objects
// are released, not other file mappings: see the source. Returns the bytes of mappings released.
std::size_t release_idle_pages();

namespace detail {
// The same, with `after_scan` run between reading the process's mappings and releasing them (tests).
std::size_t release_idle_pages(const std::function<void()>& after_scan);
}  // namespace detail

}  // namespace zn::util
