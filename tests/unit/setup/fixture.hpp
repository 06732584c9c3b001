#pragma once
// A throw-away home for one test: HOME and the state folder point into it, the hosts' own variables
// are cleared and every host program is "not installed", whatever this machine has.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "../util/scoped_env.hpp"
#include "temp_dir.hpp"

namespace zn::setup_test {

namespace fs = std::filesystem;

struct Home {
  test_support::ScopedEnv env;
  zn::test::TempDir tmp;
  fs::path home = tmp.path / "home";
  fs::path state = tmp.path / "state";
  fs::path exe = tmp.path / "bin" / "zephanor-network";

  Home() {
    fs::create_directories(home);
    env.set("HOME", home.string());
    env.set("ZEPHANOR_NETWORK_HOME", state.string());
    for (const char* v : {"VANTOR_HOME", "CODEX_HOME", "GEMINI_CLI_HOME", "GROK_HOME", "PI_CODING_AGENT_DIR",
                          "DSH_HOME", "CLAUDE_CONFIG_DIR", "XDG_CONFIG_HOME", "GEMINI_CLI_SYSTEM_SETTINGS_PATH",
                          "GEMINI_CLI_SYSTEM_DEFAULTS_PATH", "ZEPHANOR_NETWORK_NO_SERVICE", "ZEPHANOR_NETWORK_SORVEL_BIN"})
      env.unset(v);
    for (const char* name : {"CLAUDE", "CODEX", "GROK", "CURSOR-AGENT", "GEMINI", "COPILOT", "OPENCODE", "PI", "DSH",
                             "SORVEL"})
      env.set(std::string("ZEPHANOR_NETWORK_") + name + "_BIN", (tmp.path / "absent").string());
  }

  fs::path write(const fs::path& rel, std::string_view text) const {
    fs::path p = rel.is_absolute() ? rel : home / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string read(const fs::path& rel) const { return zn::test::slurp(rel.is_absolute() ? rel : home / rel); }
  // A script on disk, executable.
  fs::path script(const fs::path& rel, std::string_view text) const {
    fs::path p = write(rel, text);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

}  // namespace zn::setup_test
