/*
 * Checks how a repository's name is worked out from its remote or top folder, and what is reported
 * from a real repository. The name rules run on plain strings, without git. The fixture then
 * builds a fresh repository in a temporary folder for each test, and the tests change it step by
 * step, so later checks in a test rest on the earlier git calls. The last test hides git from the
 * PATH instead.
 */
#include "util/git.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "proc/process.hpp"

namespace zn::util {
namespace {

namespace fs = std::filesystem;

struct RepoCase {
  std::optional<std::string> url;
  std::string top;
  std::string repo;
};

TEST(GitRepoName, FromTheRemoteOrTheTopFolder) {
  // The name is the last two path parts after blanks, end slashes and one lower-case ".git" are
  // dropped, or one part when only the host stands before it. If nothing is left, as with ".git"
  // or "///", the top folder's last part is used.
  const RepoCase cases[] = {
      {"git@github.com:ann/proj.git", "/x/y", "ann/proj"},
      {"https://github.com/ann/proj.git/", "/x/y", "ann/proj"},
      {"https://host.example.com/proj", "/x/y", "proj"},
      {"ssh://git@host.example.com/proj.git", "/x/y", "proj"},
      {"git@gitbox:proj.git", "/x/y", "proj"},
      {"/srv/git/proj.git", "/x/y", "git/proj"},
      {"  https://github.com/ann/proj//  ", "/x/y", "ann/proj"},
      {"https://github.com/ann/proj.GIT", "/x/y", "ann/proj.GIT"},
      {"proj.git", "/x/y", "proj"},
      {".git", "/Users/ann/code/app", "app"},
      {"///", "/Users/ann/code/app", "app"},
      {"x.git", "/x/y", "x"},
      {std::nullopt, "/Users/ann/code/app", "app"},
      {std::nullopt, "app", "app"},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_name(c.url, c.top), c.repo) << c.url.value_or("(none)");
}

class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, with root_ empty, which is why the removal there is
    // guarded.
    if (!proc::run(proc::Command("git", {"--version"})).success()) GTEST_SKIP() << "git is not installed";
    std::string tmpl = (fs::temp_directory_path() / "zn-git-XXXXXX").string();
    // mkdtemp writes the final name into tmpl, so it needs a buffer it may change. Links are
    // resolved because the path is later compared as text with the top folder git reports.
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
    repo_ = root_ / "my-app";
    fs::create_directories(repo_ / "src");
    git({"init", "-q", "-b", "main"});
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  void git(std::vector<std::string> args) {
    // Identity and signing are given on the command line, so commits don't depend on the user's
    // git settings.
    std::vector<std::string> all{"-C", repo_.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                 "-c", "commit.gpgsign=false"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = proc::run(proc::Command("git", all));
    ASSERT_TRUE(out.success()) << out.err;
  }
  fs::path root_, repo_;
};

TEST_F(GitRepo, TopRepoAndBranch) {
  git({"commit", "-q", "--allow-empty", "-m", "one"});
  GitInfo info = git_info(repo_ / "src");
  EXPECT_EQ(info.top, repo_.string());
  EXPECT_EQ(info.repo, "my-app");  // no remote: the top folder's name
  EXPECT_EQ(info.branch, "main");

  git({"remote", "add", "origin", "git@github.com:ann/proj.git"});
  EXPECT_EQ(git_info(repo_).repo, "ann/proj");

  git({"checkout", "-q", "--detach"});
  EXPECT_EQ(git_info(repo_).branch, "HEAD");
}

TEST_F(GitRepo, NothingOutsideARepository) {
  fs::create_directories(root_ / "plain");
  EXPECT_EQ(git_info(root_ / "plain"), GitInfo{});
  EXPECT_EQ(git_info(root_ / "missing"), GitInfo{});
  EXPECT_EQ(run_git(repo_, {"config", "--get", "remote.origin.url"}), std::nullopt);  // exit status 1
}

TEST_F(GitRepo, BlankOutputCountsAsNone) {
  git({"config", "zn.blank", "   "});
  EXPECT_EQ(run_git(repo_, {"config", "--get", "zn.blank"}), std::nullopt);
  git({"config", "zn.word", "  word \t"});
  EXPECT_EQ(run_git(repo_, {"config", "--get", "zn.word"}), "word");
}

TEST(Git, MissingGitGivesNone) {
  const char* old = std::getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/zn-no-such-folder", 1);
  auto out = run_git(fs::temp_directory_path(), {"rev-parse", "--show-toplevel"});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(out, std::nullopt);
}

}  // namespace
}  // namespace zn::util
