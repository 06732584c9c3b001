#include "util/memory.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zn::util {

void limit_malloc_arenas() { ::mallopt(M_ARENA_MAX, 1); }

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

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Maps [start, start + size) now, each whole page the range touches; neither advice changes a byte
// (MADV_POPULATE_WRITE only makes the pages writable ones of their own). Both are Linux 5.14: older
// kernels refuse them (EINVAL, false here), and the pages are then faulted in as they are used.
bool populate(unsigned long start, unsigned long size, unsigned long page, int advice = MADV_POPULATE_READ) {
  const unsigned long first = start & ~(page - 1), last = (start + size + page - 1) & ~(page - 1);
  return first < last && ::madvise(reinterpret_cast<void*>(first), last - first, advice) == 0;
}

unsigned long page_size() {
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<unsigned long>(p) : 4096;
}

// The executable segments of every loaded object, gathered under the loader's lock and mapped after it:
// a `dlopen` elsewhere must not wait for a disk read. An object closed in between leaves a range that
// is no longer mapped, or is mapped to something else: mapping its pages in loses nothing.
int gather_code(dl_phdr_info* info, std::size_t, void* data) {
  auto& ranges = *static_cast<std::vector<Range>*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || (ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
    ranges.push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
  }
  return 0;
}

// The program file's section headers and their names; empty when the file cannot be read as expected.
struct Sections {
  std::vector<ElfW(Shdr)> headers;
  std::string names;
};

Sections program_sections() {
  Sections out;
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  auto read_at = [fd](void* to, std::size_t size, std::uint64_t at) {
    return ::pread(fd, to, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
  };
  ElfW(Ehdr) eh{};
  if (read_at(&eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_shentsize == sizeof(ElfW(Shdr)) && eh.e_shnum > 0 && eh.e_shnum <= 4096 && eh.e_shstrndx < eh.e_shnum) {
    out.headers.resize(eh.e_shnum);
    const ElfW(Shdr)* names = nullptr;
    if (read_at(out.headers.data(), out.headers.size() * sizeof(ElfW(Shdr)), eh.e_shoff))
      names = &out.headers[eh.e_shstrndx];
    if (names && names->sh_size <= (1u << 20)) {
      out.names.resize(names->sh_size);
      if (!read_at(out.names.data(), out.names.size(), names->sh_offset)) out.names.clear();
    }
  }
  ::close(fd);
  if (out.names.empty()) out.headers.clear();
  return out;
}

int program_bias(dl_phdr_info* info, std::size_t, void* data) {
  *static_cast<unsigned long*>(data) = info->dlpi_addr;
  return 1;  // the program comes first
}

// The unwinder reads the program's exception tables at every throw: they are mapped like code. Where
// they are comes from the program file's section headers: the segment that holds them also holds every
// constant of the program, far more than is ever read.
void gather_unwind_tables(std::vector<Range>& ranges) {
  const Sections sections = program_sections();
  unsigned long bias = 0;
  ::dl_iterate_phdr(program_bias, &bias);
  for (const auto& sh : sections.headers) {
    if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_size == 0 || sh.sh_name >= sections.names.size()) continue;
    const std::string_view name(sections.names.c_str() + sh.sh_name);
    if (name == ".eh_frame_hdr" || name == ".eh_frame" || name == ".gcc_except_table")
      ranges.push_back({bias + sh.sh_addr, bias + sh.sh_addr + sh.sh_size});
  }
}

}  // namespace

void map_code_pages() {
  std::vector<Range> ranges;
  ::dl_iterate_phdr(gather_code, &ranges);
  gather_unwind_tables(ranges);
  const unsigned long page = page_size();
  for (const Range& r : ranges) populate(r.start, r.end - r.start, page);
}

void ready_heap(std::size_t bytes) {
  // A block over malloc's mapping threshold is mapped on its own; freeing it raises that threshold to
  // its size and the trim threshold to twice that (glibc's own rule, which stays in force for larger
  // blocks later): the blocks below then return to the heap and stay there.
  void* large = std::malloc(bytes);
  asm volatile("" : : "r"(large) : "memory");  // neither the allocation nor the free may be dropped
  std::free(large);
  // Blocks well under that threshold: they come from the heap.
  constexpr std::size_t kBlock = 64 << 10;
  const unsigned long page = page_size();
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (std::size_t done = 0; done < bytes; done += kBlock) {
    auto* p = static_cast<unsigned char*>(std::malloc(kBlock));
    if (!p) break;
    blocks.push_back(p);
    if (!populate(reinterpret_cast<unsigned long>(p), kBlock, page, MADV_POPULATE_WRITE)) {
      std::memset(p, 0, kBlock);
      asm volatile("" : : "r"(p) : "memory");  // the writes are the point
    }
  }
  for (void* p : blocks) std::free(p);
}

namespace detail {

std::size_t release_idle_pages(const std::function<void()>& after_scan) {
  ::malloc_trim(0);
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

}  // namespace zn::util
