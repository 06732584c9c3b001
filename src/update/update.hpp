#pragma once
// Keeping an installed copy current: ask the release page for the newest version, fetch the install
// script with its signature, run it only when the signature verifies under a trusted key, and check
// what it installed. A release that fails or is not newer is rolled back to the previous program file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "proc/process.hpp"

namespace zn::update {

// "0.12.11" as numbers: split at ".", each piece decimal (one leading "+" allowed); a bad piece is 0.
std::vector<std::uint64_t> version_numbers(std::string_view version);
// True when `version` is greater than the running program's version (a longer list wins a tie of prefixes).
bool is_newer_version(std::string_view version);

// Built-in keys plus those of ZEPHANOR_NETWORK_UPDATE_KEY; a malformed key in the setting is an error.
std::vector<crypto::PublicKey> trusted_update_keys();

struct Limits {
  std::chrono::milliseconds probe{60'000};
  std::chrono::milliseconds install{300'000};
  std::chrono::milliseconds verify{30'000};
  std::chrono::milliseconds fetch{120'000};
};

// The newest release's version from the latest-release page (through curl).
std::string probe_latest(const Limits& limits = {});

// Fetches install.sh and install.sh.sig into `dir` and returns the script's path once its signature
// verifies under one of `keys`; throws with the reason otherwise.
std::filesystem::path fetch_verified_script(const std::filesystem::path& dir, const std::vector<crypto::PublicKey>& keys,
                                            const Limits& limits = {});

// `sh SCRIPT` with the install settings for `program_folder`.
proc::Command install_command(const std::filesystem::path& script, const std::filesystem::path& program_folder);

// The previous program file, kept beside the target while a release installs.
class Rollback {
 public:
  // Copies `target` to "{target}.previous" (exclusive create, same mode); throws when it cannot.
  explicit Rollback(std::filesystem::path target);
  ~Rollback();  // an undecided rollback restores the previous file
  void restore();
  void keep_new();

 private:
  std::filesystem::path target_, copy_;
  bool done_ = false;
};

struct CheckResult {
  bool updated = false;
  std::string version;  // the installed version when updated
};

// One check (probe, install, verify) for the program `target`; throws on failure with the texts of the
// log. Not newer is a result with updated false.
CheckResult check_once(const std::filesystem::path& target, const Limits& limits = {});

// The `upgrade` command's install: the verified script in the foreground with the terminal's streams.
void run_upgrade_install(const std::filesystem::path& target);

}  // namespace zn::update
