// Several processes opening one fresh database at the same moment (a daemon starting while a command
// reads the store): every open succeeds and the file ends with each migrated column exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "temp_dir.hpp"

namespace zn::store {
namespace {

constexpr int kOpeners = 6;
constexpr int kRounds = 15;

// Forks `n` processes that each open `path` once the parent lets them go together; each exits 0 on
// success and 1 after printing its error.
std::vector<pid_t> start_openers(const std::filesystem::path& path, int n, int& gate_write) {
  int gate[2];
  EXPECT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }
      try {
        open_database(path, path.parent_path() / "inbox");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "open failed: %s\n", e.what());
        ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  gate_write = gate[1];
  return pids;
}

TEST(OpenRace, FreshFileOpenedByManyProcessesAtOnce) {
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir dir;
    const auto path = dir.path() / "network.db";
    int gate = -1;
    const auto pids = start_openers(path, kOpeners, gate);
    ::close(gate);  // all go
    int failed = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    ASSERT_EQ(failed, 0) << "round " << round;

    Database db = open_database(path, dir.path() / "inbox");
    std::multiset<std::string> cols;
    for (const char* table : {"messages", "sessions"}) {
      auto st = db.connection.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
      while (st.step()) cols.insert(st.text(0));
    }
    for (const char* col : {"approval", "files", "peer", "attached", "mailbox"}) EXPECT_EQ(cols.count(col), 1u) << col;
  }
}

}  // namespace
}  // namespace zn::store
