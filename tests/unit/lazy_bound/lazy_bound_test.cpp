// The stubs that load the maths library at its first call in a Release build: this program is linked
// the same way, so every call below goes through one, and each must hand its arguments on unchanged
// (the order of atan2's and pow's, the vector registers of the maths functions while the first call
// loads the library).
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
  // The maths functions are the program's stubs, not the library's.
  volatile Unary cos_ref = &cos;
  void* library_cos = ::dlsym(RTLD_DEFAULT, "cos");
  ASSERT_NE(library_cos, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(cos_ref), library_cos);
}

TEST(LazyBound, MathsFunctionsGiveTheLibrarysResults) { expect_maths_results(); }

}  // namespace
