/*
 * Points a test at a fresh directory and undoes that when the object goes. One class swaps a
 * single environment variable for its lifetime; the other makes the directory, then holds three
 * such swaps, so code that reads HOME or ZEPHANOR_NETWORK_HOME lands inside it and finds
 * VANTOR_HOME unset. The environment is shared by the whole process, so overlapping swaps of one
 * variable must end in reverse order.
 */
#pragma once
// A throw-away home and state folder for one test; the environment is put back afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "temp_dir.hpp"

namespace zn::testing_support {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string, because the setenv or unsetenv below may invalidate what getenv points
    // at.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // A bare pointer, so the name must outlive this object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zn-config-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    root_ = std::filesystem::canonical(root_);
    std::filesystem::create_directories(home());
    home_env_.emplace("HOME", home().string());
    state_env_.emplace("ZEPHANOR_NETWORK_HOME", state().string());
    old_env_.emplace("VANTOR_HOME", std::nullopt);
  }
  ~TempHome() {
    old_env_.reset();
    state_env_.reset();
    home_env_.reset();
    std::error_code ec;
    // Removal needs write and search access to the root, which a test may have taken away; the
    // error code keeps the destructor from throwing.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path state() const { return root_ / "state"; }
  std::filesystem::path config_file() const { return state() / "config.toml"; }

  void write_config(const std::string& text) const {
    std::filesystem::create_directories(state());
    std::ofstream(config_file(), std::ios::binary) << text;
  }
  std::string read_config() const { return slurp(config_file()); }

  static std::string slurp(const std::filesystem::path& p) {
    return zn::test::slurp(p);
  }

 private:
  std::filesystem::path root_;
  std::optional<ScopedEnv> home_env_, state_env_, old_env_;
};

}  // namespace zn::testing_support
