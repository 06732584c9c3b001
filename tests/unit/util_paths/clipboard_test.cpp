// The clipboard through stand-in clipboard programs on PATH.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../../support/temp_dir.hpp"
#include "scoped_env.hpp"
#include "util/clipboard.hpp"

namespace zn::util {
namespace {

TEST(Clipboard, TheFirstProgramThatTakesTheWholeTextWins) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> programs;  // name → script after "#!/bin/sh\n"; $D: the folder
    bool copied;
    std::string clip;  // what $D/clip holds afterwards
  };
  const std::string big(1 << 20, 'x');  // more than a pipe holds: a program that reads nothing breaks it
  const std::vector<Case> cases = {
      {"none installed", {}, false, ""},
      {"pbcopy first", {{"pbcopy", "/bin/cat > \"$D/clip\""}, {"wl-copy", "echo wl > \"$D/clip\""}}, true, "TEXT"},
      {"a failing one is skipped", {{"wl-copy", "/bin/cat >/dev/null; exit 1"}, {"xclip", "[ \"$1 $2\" = \"-selection clipboard\" ] && /bin/cat > \"$D/clip\""}},
       true, "TEXT"},
      {"one that quits without reading", {{"pbcopy", "exit 0"}}, false, ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test_support::ScopedEnv env;
    env.set("PATH", dir.path.string());
    for (const auto& [name, body] : c.programs) {
      auto p = dir.write(name, "#!/bin/sh\nD='" + dir.path.string() + "'\n" + body + "\n");
      ::chmod(p.c_str(), 0755);
    }
    const bool is_big = std::string(c.name) == "one that quits without reading";
    EXPECT_EQ(copy_to_clipboard(is_big ? big : "TEXT"), c.copied) << c.name;  // and the process is still here
    EXPECT_EQ(test::slurp(dir.path / "clip"), c.clip) << c.name;
  }
}

}  // namespace
}  // namespace zn::util
