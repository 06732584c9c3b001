// The program as hints name it: by name only where a shell would find this very program by it.

#include "render/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "temp_dir.hpp"

namespace fs = std::filesystem;
using zn::render::program_command_text;

namespace {

// The executable bit matters: the search along PATH passes over files that can't be run.
fs::path program(const zn::test::TempDir& tmp, const std::string& rel) {
  const fs::path p = tmp.write(rel, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(ProgramCommand, NamedOnlyWhenTheNameOnPathRunsThisProgram) {
  zn::test::TempDir tmp;
  // The space in the folder name makes the quotes necessary in a full path that is meant to be
  // pasted into a shell.
  const fs::path built = program(tmp, "my build/zephanor-network");
  const fs::path other = program(tmp, "other/zephanor-network");
  const fs::path renamed = program(tmp, "old/vantor");
  // Created runnable by the helper, then stripped of that by the chmod that follows.
  program(tmp, "not-runnable/zephanor-network");
  ::chmod((tmp.path / "not-runnable/zephanor-network").c_str(), 0644);
  fs::create_directories(tmp.path / "links");
  // The link has a path of its own but leads to `built`, so a match has to compare the files and
  // not the path texts.
  fs::create_symlink(built, tmp.path / "links/zephanor-network");
  const std::string quoted = "'" + built.string() + "'";
  const std::string dir = tmp.path.string();
  struct Case {
    const char* why;
    fs::path exe;
    bool installed;
    std::string path;
    std::string want;
  };
  // The first runnable file of that name on PATH decides. With `other` ahead of `links` the plain
  // name would start the other program, so the quoted path is wanted although the link comes
  // later; with `not-runnable` ahead the search goes on and reaches the link. An installed copy
  // gets its full path even when PATH leads to it.
  const Case cases[] = {
      {"its folder on PATH", built, false, "/usr/bin:" + dir + "/my build", "zephanor-network"},
      {"a link to it on PATH", built, false, dir + "/links", "zephanor-network"},
      {"not on PATH", built, false, "/usr/bin:/bin", quoted},
      {"an empty PATH", built, false, "", quoted},
      {"another program first on PATH", built, false, dir + "/other:" + dir + "/links", quoted},
      {"a file that cannot run is passed over", built, false, dir + "/not-runnable:" + dir + "/links",
       "zephanor-network"},
      {"a relative entry depends on the folder", built, false, "my build", quoted},
      {"the installed copy, even on PATH", built, true, dir + "/links", quoted},
      {"another file name", renamed, false, "/usr/bin", "zephanor-network"},
      {"the other program, first on PATH", other, false, dir + "/other", "zephanor-network"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_command_text(c.exe, c.installed, c.path), c.want) << c.why;
}

}  // namespace
