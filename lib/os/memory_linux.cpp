#include "os/memory.hpp"

#if defined(__linux__)

#include <elf.h>
#include <link.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace zn::os {

void limit_malloc_arenas() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

namespace {

struct Range {
  unsigned long start = 0, end = 0;
};

// Read-only private file mappings with no anonymous (copied-on-write) page: what they hold is exactly
// the file's content, so dropping their page-table entries loses nothing. A relocated read-only
// segment has anonymous pages and is left alone.
std::vector<Range> clean_file_mappings() {
  std::vector<Range> out;
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return out;
  char line[512];
  Range cur;
  bool candidate = false;
  bool anonymous = false;
  auto flush = [&] {
    if (candidate && !anonymous) out.push_back(cur);
  };
  while (std::fgets(line, sizeof line, f)) {
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    char dev[16] = {};
    int n = 0;
    if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &start, &end, perms, &offset, dev, &inode, &n) >= 6) {
      flush();
      cur = {start, end};
      const char* path = line + n;
      candidate = inode != 0 && path[0] == '/' && perms[1] == '-' && perms[3] == 'p';
      anonymous = false;
    } else if (std::strncmp(line, "Anonymous:", 10) == 0) {
      anonymous = std::strtoul(line + 10, nullptr, 10) != 0;
    }
  }
  flush();
  std::fclose(f);
  return out;
}

// Whether the object was relocated in its read-only segments (text relocations): the loader writes
// them through a writable window while it loads the object, so their pages may be private copies.
bool has_text_relocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d)
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) return true;
  }
  return false;
}

struct Release {
  std::vector<Range> clean;  // sorted by start
  unsigned long page = 4096;
  std::size_t released = 0;
};

// Called by dl_iterate_phdr, which holds the loader's lock of the object list: an object listed here
// cannot be unloaded (and its segments unmapped, their addresses reused) until the walk ends.
int release_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& r = *static_cast<Release*>(data);
  if (has_text_relocations(*info)) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
    const unsigned long first = (info->dlpi_addr + ph.p_vaddr) & ~(r.page - 1);
    const unsigned long last = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + r.page - 1) & ~(r.page - 1);
    auto it = std::upper_bound(r.clean.begin(), r.clean.end(), first,
                               [](unsigned long a, const Range& m) { return a < m.start; });
    if (it != r.clean.begin()) --it;
    for (; it != r.clean.end() && it->start < last; ++it) {
      const unsigned long from = std::max(first, it->start), to = std::min(last, it->end);
      if (from >= to) continue;
      if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) r.released += to - from;
    }
  }
  return 0;
}

}  // namespace

namespace detail {

std::size_t release_idle_pages(const std::function<void()>& after_scan) {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  Release r;
  r.clean = clean_file_mappings();
  std::sort(r.clean.begin(), r.clean.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) r.page = static_cast<unsigned long>(page);
  if (after_scan) after_scan();
  // MADV_DONTNEED empties whatever is mapped at an address by then: what the scan saw may since have been
  // unmapped and the addresses reused (a library closed, then a heap or a stack mapped there). Only the
  // read-only segments of loaded objects are released, while the loader's lock keeps them in place;
  // other file mappings are left as they are.
  ::dl_iterate_phdr(release_object, &r);
  return r.released;
}

}  // namespace detail

std::size_t release_idle_pages() { return detail::release_idle_pages({}); }

}  // namespace zn::os

#endif
