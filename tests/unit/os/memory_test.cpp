// Releasing idle pages: the program's own read-only segments lose their resident pages, and nothing
// that holds data of its own (a private copy, a writable or anonymous mapping) loses a byte, even when a
// mapping is replaced between the scan of the mappings and the release.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "os/memory.hpp"

namespace zn::os {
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

}  // namespace
}  // namespace zn::os
