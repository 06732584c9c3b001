#pragma once
// Keeping a long-lived process's resident memory close to what it uses while idle.

#include <cstddef>
#include <functional>

namespace zn::util {

// One malloc arena for the whole process (call before the first thread starts): otherwise every thread
// that allocates gets one of its own (up to eight per processor), each keeping what it freed and
// costing a 64 MiB mapping and the pages it touches. This program's threads seldom allocate at the
// same moment, and small blocks come first from each thread's own cache of freed ones; with one arena,
// what one thread frees serves the others, and ready_heap readies memory for every thread.
void limit_malloc_arenas();

// Gives back what the start touched and no longer uses: free heap pages (malloc_trim) and the
// page-table entries of read-only file mappings that hold no private copy (the program's code and
// constants, the shared libraries'), so that they count again only once used. Those pages stay in the
// page cache, and touching them again is a minor fault. Only the read-only segments of loaded objects
// are released, not other file mappings: see the source. Returns the bytes of mappings released.
std::size_t release_idle_pages();

// For a long-lived process, before its first requests and off their path: the code pages of every loaded
// object and the program's exception tables are mapped now (one call per range, in place of a fault
// per page as code first runs or throws), and `bytes` of heap are mapped and left free, with frees kept
// up to twice that much instead of being handed back at once. A page fault costs tens of microseconds
// on some virtual machines, and the first requests of a fresh process would take hundreds of them.
// release_idle_pages gives back what stays unused.
void map_code_pages();
void ready_heap(std::size_t bytes);

namespace detail {
// The same, with `after_scan` run between reading the process's mappings and releasing them (tests).
std::size_t release_idle_pages(const std::function<void()>& after_scan);
}  // namespace detail

}  // namespace zn::util
