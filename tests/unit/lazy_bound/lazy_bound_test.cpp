// The forwarders SQLite's system-call table is linked to in a Release build, and the stubs that load
// the maths library at its first call: this program is linked the same way, so every call below goes
// through one, and each must hand its arguments on unchanged (an offset past 4 GiB, the variable
// argument of fcntl64 and mremap, the order of atan2's and pow's, the vector registers of the maths
// functions while the first call loads the library).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

extern "C" {
ssize_t __wrap_pread64(int, void*, size_t, off64_t);
int __wrap_fcntl64(int, int, ...);
}

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zn-lazy-bound-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Through a table, as SQLite calls them: the compiler can neither fold nor inline the call.
using Unary = double (*)(double);
using Binary = double (*)(double, double);

struct UnaryCase {
  const char* name;
  Unary f;
  long double (*reference)(long double);
  double x;
};
const UnaryCase kUnary[] = {
    {"trunc", &trunc, &truncl, -2.75}, {"exp", &exp, &expl, 1.5},       {"acos", &acos, &acosl, 0.25},
    {"asin", &asin, &asinl, 0.25},     {"atan", &atan, &atanl, 3.0},    {"cos", &cos, &cosl, 0.5},
    {"sin", &sin, &sinl, 0.5},         {"tan", &tan, &tanl, 0.5},       {"cosh", &cosh, &coshl, 1.25},
    {"sinh", &sinh, &sinhl, 1.25},     {"tanh", &tanh, &tanhl, 0.75},   {"acosh", &acosh, &acoshl, 2.5},
    {"asinh", &asinh, &asinhl, 2.5},   {"atanh", &atanh, &atanhl, 0.5}, {"sqrt", &sqrt, &sqrtl, 2.0},
    {"ceil", &ceil, &ceill, -2.75},    {"log", &log, &logl, 7.0},       {"log10", &log10, &log10l, 7.0},
};

void expect_maths_results() {
  for (const auto& c : kUnary) {
    SCOPED_TRACE(c.name);
    volatile Unary f = c.f;
    EXPECT_NEAR(f(c.x), static_cast<double>(c.reference(c.x)), 1e-12);
  }
  // Argument order matters for these.
  volatile Binary pow_f = &pow, fmod_f = &fmod, atan2_f = &atan2;
  EXPECT_EQ(pow_f(2.0, 10.0), 1024.0);
  EXPECT_EQ(fmod_f(7.5, 2.0), 1.5);
  EXPECT_NEAR(atan2_f(1.0, 2.0), static_cast<double>(atan2l(1.0L, 2.0L)), 1e-12);
  EXPECT_NEAR(atan2_f(2.0, 1.0), static_cast<double>(atan2l(2.0L, 1.0L)), 1e-12);
  double whole = 0;
  volatile auto modf_f = static_cast<double (*)(double, double*)>(&modf);
  EXPECT_EQ(modf_f(-3.25, &whole), -0.25);
  EXPECT_EQ(whole, -3.0);
  const int mode = fegetround();
  ASSERT_EQ(fesetround(FE_UPWARD), 0);
  EXPECT_EQ(fegetround(), FE_UPWARD);
  ASSERT_EQ(fesetround(mode), 0);
}

// Its own suite, so that it runs in a process of its own (a test program runs each suite apart) and
// makes the first calls: eight threads enter as many stubs at once, each with its own arguments.
TEST(LazyMathsFirstCalls, ConcurrentFirstCallsKeepTheirArguments) {
  std::vector<std::thread> threads;
  std::vector<double> got(8), want(8);
  for (int i = 0; i < 8; ++i) {
    const UnaryCase& c = kUnary[static_cast<std::size_t>(i) * 2 % std::size(kUnary)];
    const double x = c.x + i * 0.01;
    want[static_cast<std::size_t>(i)] = static_cast<double>(c.reference(x));
    threads.emplace_back([&got, i, f = c.f, x] {
      volatile Unary call = f;
      got[static_cast<std::size_t>(i)] = call(x);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
  expect_maths_results();
}

TEST(LazyBound, TheProgramsReferencesReachItsOwnEntryPoints) {
  EXPECT_EQ(reinterpret_cast<void*>(&pread64), reinterpret_cast<void*>(&__wrap_pread64));
  EXPECT_EQ(reinterpret_cast<void*>(&fcntl64), reinterpret_cast<void*>(&__wrap_fcntl64));
  // The maths functions are the program's stubs, not the library's.
  volatile Unary cos_ref = &cos;
  void* library_cos = ::dlsym(RTLD_DEFAULT, "cos");
  ASSERT_NE(library_cos, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(cos_ref), library_cos);
}

TEST(LazyBound, MathsFunctionsGiveTheLibrarysResults) { expect_maths_results(); }

TEST(LazyBound, FileCallsActOnTheirArguments) {
  TempDir dir;
  const std::string file = dir.path + "/f", link = dir.path + "/l", sub = dir.path + "/d";

  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Past 4 GiB: an offset cut to 32 bits would land at 1 GiB.
  const off64_t far = (off64_t{5} << 30) + 7;
  ASSERT_EQ(::pwrite64(fd, "abc", 3, far), 3);
  char got[3] = {};
  ASSERT_EQ(::pread64(fd, got, 3, far), 3);
  EXPECT_EQ(std::string(got, 3), "abc");
  struct stat64 st {};
  ASSERT_EQ(::fstat64(fd, &st), 0);
  EXPECT_EQ(st.st_size, far + 3);
  ASSERT_EQ(::ftruncate64(fd, off64_t{6} << 30), 0);
  ASSERT_EQ(::fstat64(fd, &st), 0);
  EXPECT_EQ(st.st_size, off64_t{6} << 30);
  ASSERT_EQ(::fchmod(fd, 0640), 0);
  ASSERT_EQ(::fchown(fd, ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::fstat64(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(::geteuid(), static_cast<uid_t>(::syscall(SYS_geteuid)));

  // fcntl64's third argument: a flag word, then a lock record.
  ASSERT_EQ(::fcntl64(fd, F_SETFD, 0), 0);
  EXPECT_EQ(::fcntl64(fd, F_GETFD), 0);
  ASSERT_EQ(::fcntl64(fd, F_SETFD, FD_CLOEXEC), 0);
  EXPECT_EQ(::fcntl64(fd, F_GETFD), FD_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 10;
  lock.l_len = 5;
  ASSERT_EQ(::fcntl64(fd, F_SETLK, &lock), 0);
  struct flock probe = lock;
  ASSERT_EQ(::fcntl64(fd, F_GETLK, &probe), 0);  // our own lock does not conflict
  EXPECT_EQ(probe.l_type, F_UNLCK);
  ASSERT_EQ(::close(fd), 0);

  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct stat64 via_link {}, of_link {};
  ASSERT_EQ(::stat64(link.c_str(), &via_link), 0);
  ASSERT_EQ(::lstat64(link.c_str(), &of_link), 0);
  EXPECT_TRUE(S_ISREG(via_link.st_mode));
  EXPECT_TRUE(S_ISLNK(of_link.st_mode));
  char target[256] = {};
  ASSERT_EQ(::readlink(link.c_str(), target, sizeof target), static_cast<ssize_t>(file.size()));
  EXPECT_EQ(std::string(target), file);

  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(::access(sub.c_str(), W_OK), 0);
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  EXPECT_NE(::access(sub.c_str(), F_OK), 0);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_NE(::access(link.c_str(), F_OK), 0);
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);

  char cwd[4096] = {};
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(fs::path(cwd), fs::current_path());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "hello", 5), 5);
  char buf[8] = {};
  ASSERT_EQ(::read(pipe_fds[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(LazyBound, MappingsMoveAndGrow) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* first = static_cast<char*>(::mmap64(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(first, MAP_FAILED);
  std::strcpy(first, "kept");
  // Grown where the kernel likes, then moved to an address of our choosing (mremap's fifth argument).
  auto* grown = static_cast<char*>(::mremap(first, page, 2 * page, MREMAP_MAYMOVE));
  ASSERT_NE(grown, MAP_FAILED);
  EXPECT_STREQ(grown, "kept");
  auto* spot = static_cast<char*>(::mmap64(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(spot, MAP_FAILED);
  auto* moved = static_cast<char*>(::mremap(grown, 2 * page, 2 * page, MREMAP_MAYMOVE | MREMAP_FIXED, spot));
  ASSERT_EQ(moved, spot);
  EXPECT_STREQ(moved, "kept");
  EXPECT_EQ(::munmap(moved, 2 * page), 0);
}

}  // namespace
