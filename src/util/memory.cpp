#include "util/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zn::util {

void limit_malloc_arenas() { ::mallopt(M_ARENA_MAX, 2); }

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

}  // namespace

std::size_t release_idle_pages() {
  ::malloc_trim(0);
  std::size_t released = 0;
  for (const Range& r : clean_file_mappings())
    if (::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED) == 0) released += r.end - r.start;
  return released;
}

}  // namespace zn::util
