#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "scoped_env.hpp"
#include "rt/log.hpp"
#include "util/log.hpp"

namespace zn::util {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string read_log(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void append_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app) << text; }

// Standard output and error pointed at a file for the test's length, then put back.
struct Redirected {
  int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  Redirected(const fs::path& err, const fs::path& out) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(e, STDERR_FILENO);
    ::dup2(o, STDOUT_FILENO);
    ::close(e);
    ::close(o);
  }
  ~Redirected() {
    ::fflush(stdout);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
  }
};

TEST(RotateLog, MovesAFullLogAsideAndGoesOnInAFreshOneOnlyWhenOutputIsThatFile) {
  struct Case {
    const char* name;
    size_t size;            // bytes in the log before the check
    bool older_present;     // a daemon.log.1 from an earlier rotation
    bool out_elsewhere;     // standard output goes to another file
    bool link_in_place;     // daemon.log is a link to the file output goes to
    bool replaced;          // daemon.log was replaced by another file after output was opened
    bool rotates;
  };
  const Case cases[] = {
      {"under the limit", 999, false, false, false, false, false},
      {"at the limit", 1000, false, false, false, false, true},
      {"over, an older file replaced", 5000, true, false, false, false, true},
      {"over, output elsewhere stays", 5000, false, true, false, false, true},
      {"over, but named through a link", 5000, false, false, true, false, false},
      {"over, but the name is another file now", 5000, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "daemon.log", older = dir.path() / "daemon.log.1";
    const fs::path real = c.link_in_place ? dir.path() / "elsewhere" : log;
    const fs::path out = c.out_elsewhere ? dir.path() / "out" : real;
    if (c.link_in_place) fs::create_symlink(real, log);
    if (c.older_present) append_file(older, "the oldest lines\n");
    const std::string before = std::string(c.size - 1, 'x') + "\n";
    std::string other;
    bool rotated = false;
    {
      Redirected r(real, out);
      append_file(real, before);
      if (c.replaced) {
        fs::rename(log, dir.path() / "moved");
        append_file(log, "another file\n");
      }
      rotated = rotate_log(log, 1000);
      log_line("after the check");
      std::printf("printed\n");
    }
    EXPECT_EQ(rotated, c.rotates);
    if (c.rotates) {
      EXPECT_EQ(read_log(older), before) << "the full log is kept whole as the older file";
      const auto fresh = read_log(log);
      EXPECT_NE(fresh.find("] after the check\n"), std::string::npos) << fresh;
      EXPECT_EQ(fresh.find('x'), std::string::npos);
      EXPECT_EQ(fresh.find("printed") != std::string::npos, !c.out_elsewhere);
      if (c.out_elsewhere) EXPECT_EQ(read_log(out), "printed\n");
      EXPECT_FALSE(fs::exists(dir.path() / "daemon.log.2"));
    } else {
      EXPECT_EQ(fs::exists(older), c.older_present);
      const auto kept = read_log(c.replaced ? dir.path() / "moved" : real);
      EXPECT_EQ(kept.rfind(before, 0), 0u);
      EXPECT_NE(kept.find("] after the check\n"), std::string::npos) << "output goes on where it was";
      if (c.link_in_place) EXPECT_TRUE(fs::is_symlink(log));
    }
  }
}

// A rotation that cannot move the log aside says so in the log it goes on writing.
TEST(RotateLog, AFailedMoveIsLoggedAndOutputGoesOn) {
  TempDir dir;
  const fs::path log = dir.path() / "daemon.log", older = dir.path() / "daemon.log.1";
  fs::create_directories(older / "in the way");  // a log file cannot replace a folder
  bool rotated = true;
  {
    Redirected r(log, log);
    append_file(log, std::string(1999, 'x') + "\n");
    rotated = rotate_log(log, 1000);
  }
  EXPECT_FALSE(rotated);
  const auto kept = read_log(log);
  EXPECT_NE(kept.find("] rotating " + log.string() + " failed: moving it to " + older.string() + ": "),
            std::string::npos)
      << kept;
}

// Once named, the log is set aside as soon as a line takes it past its size, whoever writes the line
// (the daemon's log line, or the network layer's through rt::log_line); a rotation that fails says so
// once and output goes on.
TEST(RotateLog, ALineThatTakesTheLogPastItsSizeSetsItAsideAtOnce) {
  struct Case {
    const char* name;
    void (*write)(std::string_view);
    bool folder_in_the_way;
  };
  const std::vector<Case> cases = {{"the daemon's line", &log_line, false},
                                   {"the network layer's line", &rt::log_line, false},
                                   {"a move that fails", &log_line, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "daemon.log", older = dir.path() / "daemon.log.1";
    if (c.folder_in_the_way) fs::create_directories(older / "in the way");
    {
      Redirected r(log, log);
      append_file(log, std::string(950, 'x') + "\n");
      rotate_log_when_full(log, 1000);  // under the size: nothing yet
      c.write("a line of some length that takes the log past its size");
      c.write("the next line");
      rt::after_each_line(nullptr);
    }
    if (c.folder_in_the_way) {
      const auto kept = read_log(log);
      EXPECT_NE(kept.find("] rotating " + log.string() + " failed: "), std::string::npos) << kept;
      EXPECT_NE(kept.find("] the next line\n"), std::string::npos) << kept;
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(older));
    EXPECT_NE(read_log(older).find("] a line of some length"), std::string::npos);
    const auto fresh = read_log(log);
    EXPECT_NE(fresh.find("] the next line\n"), std::string::npos) << fresh;
    EXPECT_EQ(fresh.find("xxx"), std::string::npos) << "the fresh log holds only what came after";
  }
}

}  // namespace
}  // namespace zn::util
