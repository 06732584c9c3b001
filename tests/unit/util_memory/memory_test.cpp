// Releasing idle pages: the program's own read-only segments lose their resident pages, and nothing
// that holds data of its own (a private copy, a writable or anonymous mapping) loses a byte, even when a
// mapping is replaced between the scan of the mappings and the release.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "util/memory.hpp"

namespace zn::util {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
constexpr std::size_t kPages = 16;

// Resident kB of the mapping that holds `addr`, from /proc/self/smaps; -1 when none does.
long resident_kb(const void* addr) {
  const auto a = reinterpret_cast<unsigned long>(addr);
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return -1;
  char line[512];
  bool inside = false;
  long rss = -1;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long start = 0, end = 0;
    char dash = 0;
    if (std::sscanf(line, "%lx%c%lx ", &start, &dash, &end) == 3 && dash == '-') {
      inside = start <= a && a < end;
    } else if (inside && std::strncmp(line, "Rss:", 4) == 0) {
      rss = std::strtol(line + 4, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return rss;
}

// A file of kPages pages, each filled with its own number.
struct PageFile {
  test::TempDir dir;
  int fd = -1;
  PageFile() {
    std::string bytes;
    for (std::size_t i = 0; i < kPages; ++i) bytes.append(kPage, static_cast<char>('a' + i));
    const auto path = dir.write("pages", bytes);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~PageFile() {
    if (fd >= 0) ::close(fd);
  }
  // Mapped privately; every page touched.
  char* map(int prot) const {
    void* p = ::mmap(nullptr, kPages * kPage, prot, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* c = static_cast<char*>(p);
    volatile char sum = 0;
    for (std::size_t i = 0; i < kPages; ++i) sum = sum + c[i * kPage];
    return c;
  }
};

bool every_byte_is(const char* p, char value) {
  for (std::size_t i = 0; i < kPages * kPage; ++i)
    if (p[i] != value) return false;
  return true;
}

// A function of this program: its code page is in the program's own read-only segment.
__attribute__((noinline)) int in_own_code(int x) { return x * 3 + 1; }

TEST(ReleaseIdlePages, DropsTheResidentPagesOfTheProgramsOwnCode) {
  const void* code = reinterpret_cast<const void*>(&in_own_code);
  const long before = resident_kb(code);
  ASSERT_GT(before, 64) << "the test program's code should be resident";
  const std::size_t released = release_idle_pages();
  const long after = resident_kb(code);
  EXPECT_GT(released, 0u);
  // What runs between the release and the reading faults back in, 64 KiB around each page it touches.
  EXPECT_LT(after, before / 2) << "before " << before << " kB, after " << after << " kB";
  EXPECT_EQ(in_own_code(2), 7);
}

TEST(ReleaseIdlePages, LeavesMappingsWithDataOfTheirOwnIntact) {
  PageFile file;
  ASSERT_GE(file.fd, 0);
  struct Case {
    const char* what;
    int prot;            // as mapped
    bool write;          // each page then written (a private copy)
    int prot_after;      // then protected so (0: unchanged)
  };
  const Case cases[] = {
      {"read-only file mapping", PROT_READ, false, 0},
      {"written private file mapping", PROT_READ | PROT_WRITE, true, 0},
      {"written, then made read-only", PROT_READ | PROT_WRITE, true, PROT_READ},
  };
  for (const Case& c : cases) {
    char* p = file.map(c.prot);
    ASSERT_NE(p, nullptr) << c.what;
    if (c.write) std::memset(p, 'z', kPages * kPage);
    if (c.prot_after) ASSERT_EQ(::mprotect(p, kPages * kPage, c.prot_after), 0) << c.what;
    release_idle_pages();
    if (c.write) {
      EXPECT_TRUE(every_byte_is(p, 'z')) << c.what;
    } else {
      for (std::size_t i = 0; i < kPages; ++i) EXPECT_EQ(p[i * kPage], static_cast<char>('a' + i)) << c.what;
    }
    ::munmap(p, kPages * kPage);
  }
}

// A read-only file mapping the scan saw is replaced before the release (as when a library is closed
// and a heap or a thread's stack is mapped at its addresses): the new mapping's data stays.
TEST(ReleaseIdlePages, AMappingReplacedAfterTheScanKeepsItsData) {
  PageFile file;
  ASSERT_GE(file.fd, 0);
  char* p = file.map(PROT_READ);
  ASSERT_NE(p, nullptr);
  bool replaced = false;
  detail::release_idle_pages([&] {
    void* q = ::mmap(p, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    replaced = q == p;
    if (replaced) std::memset(p, 'h', kPages * kPage);
  });
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(every_byte_is(p, 'h'));
  ::munmap(p, kPages * kPage);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZN_OWN_ALLOCATOR 1
#endif
#endif

// Whether this kernel maps ranges on request (Linux 5.14); older ones fault pages in as they are used.
bool kernel_populates() {
  void* p = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool ok = ::madvise(p, kPage, 22 /* MADV_POPULATE_READ */) == 0;
  ::munmap(p, kPage);
  return ok;
}

// Whether the page holding `addr` is mapped in this process (/proc/self/pagemap's present bit).
bool mapped(const void* addr) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint64_t entry = 0;
  const off_t at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(addr) / kPage * sizeof entry);
  const bool read = ::pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
  ::close(fd);
  return read && (entry >> 63) != 0;
}

// The program's exception-frame header: where the unwinder starts at every throw.
std::pair<const char*, std::size_t> eh_frame_header() {
  std::pair<const char*, std::size_t> out{nullptr, 0};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME)
            *static_cast<std::pair<const char*, std::size_t>*>(data) = {
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr),
                info->dlpi_phdr[i].p_memsz};
        return 1;  // the program only
      },
      &out);
  return out;
}

// The program's executable segment (the one that holds in_own_code), from its first whole page.
std::pair<const char*, std::size_t> code_segment() {
  std::pair<const char*, std::size_t> out{nullptr, 0};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const auto fn = reinterpret_cast<std::uintptr_t>(&in_own_code);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || fn < start || fn >= start + ph.p_memsz) continue;
          const std::uintptr_t first = (start + kPage - 1) / kPage * kPage, end = start + ph.p_memsz;
          *static_cast<std::pair<const char*, std::size_t>*>(data) = {reinterpret_cast<const char*>(first),
                                                                       end > first ? end - first : 0};
        }
        return 1;
      },
      &out);
  return out;
}

// After a release, the program's code and its exception tables are mapped again in one go: every page,
// not only those something touched since.
TEST(MapCodePages, MapsTheCodeAndTheExceptionTablesAgain) {
  if (!kernel_populates()) GTEST_SKIP() << "this kernel maps pages only as they are used";
  const auto [header, header_size] = eh_frame_header();
  const auto [code, code_size] = code_segment();
  ASSERT_NE(header, nullptr);
  ASSERT_NE(code, nullptr);
  auto unmapped = [](const char* at, std::size_t size) {
    std::size_t n = 0;
    for (std::size_t off = 0; off < size; off += kPage) n += mapped(at + off) ? 0 : 1;
    return n;
  };
  release_idle_pages();
  EXPECT_GT(unmapped(code, code_size), code_size / kPage / 2) << "the release should have dropped most code pages";
  map_code_pages();
  EXPECT_EQ(unmapped(header, header_size), 0u) << "of " << header_size / kPage << " pages";
  // The frames themselves: the last one the header's search table names (in its usual encoding, a count
  // of four bytes and entries of two offsets of four bytes from the header) lies far past the header.
  ASSERT_EQ(header[2], 0x03) << "the count's encoding";
  ASSERT_EQ(header[3], 0x3b) << "the table's encoding";
  std::uint32_t count = 0;
  std::memcpy(&count, header + 8, sizeof count);
  ASSERT_GT(count, 0u);
  std::int32_t last_frame = 0;
  std::memcpy(&last_frame, header + 12 + (count - 1) * 8 + 4, sizeof last_frame);
  EXPECT_TRUE(mapped(header + last_frame)) << "the last frame, " << last_frame << " bytes on";
  EXPECT_EQ(unmapped(code, code_size), 0u) << "of " << code_size / kPage << " pages";
}

long minor_faults() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// Memory the heap readied is handed out without a page fault per page.
TEST(ReadyHeap, LaterBlocksNeedNoFaultPerPage) {
#ifdef ZN_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks apart";
#else
  constexpr std::size_t kBytes = 1 << 20, kBlock = 16 << 10;
  ready_heap(2 * kBytes);
  std::vector<char*> blocks;
  const long before = minor_faults();
  for (std::size_t done = 0; done < kBytes; done += kBlock) {
    auto* p = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(p, nullptr);
    std::memset(p, 7, kBlock);
    blocks.push_back(p);
  }
  const long faults = minor_faults() - before;
  for (char* p : blocks) std::free(p);
  EXPECT_LT(faults, static_cast<long>(kBytes / kPage / 8)) << faults << " faults for " << kBytes / kPage << " pages";
#endif
}

}  // namespace
}  // namespace zn::util
