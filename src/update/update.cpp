/*
 * Replaces the installed program with the latest release by running that release's install script,
 * once its signature verifies under one of the accepted keys. check_once is the unattended path:
 * it probes for a newer version, installs under time limits and asks the new program for its
 * version. run_upgrade_install is the path with the terminal attached: it skips the probe and the
 * version check. Both create a Rollback before the script runs and call keep_new after success, so
 * an exception in between puts the previous program back.
 */
#include "update/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "cli/command.hpp"
#include "crypto/encoding.hpp"
#include "services/services.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/old_copy.hpp"

namespace zn::update {

namespace fs = std::filesystem;

// Splits at dots and reads each piece as a number, with 0 for a piece that is empty, not all
// digits or too large. So "1.x.3" gives {1, 0, 3}, "2.0.0-rc1" gives {2, 0, 0}, and an empty text
// gives {0}.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> out;
  size_t pos = 0;
  for (;;) {
    size_t dot = version.find('.', pos);
    std::string_view piece = version.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      // The division tests for overflow before it happens: n * 10 + digit fits exactly when n is
      // at most (UINT64_MAX - digit) / 10.
      if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

bool is_newer_version(std::string_view version) {
  // By the same rule "1.2.0" counts as newer than "1.2", and an equal version does not count as
  // newer.
  return version_numbers(version) > version_numbers(cli::kProgramVersion);  // lexicographic: prefix is smaller
}

// Keys from the setting are added to the built-in ones and do not replace them. A built-in key
// that does not decode is skipped, but a bad item in the setting throws, so a typing mistake is
// reported.
std::vector<crypto::PublicKey> trusted_update_keys() {
  std::vector<crypto::PublicKey> keys;
  for (auto k : services::kUpdateKeys)
    if (auto key = crypto::unhex_array<32>(k)) keys.push_back(*key);
  if (auto setting = util::env_var("UPDATE_KEY")) {
    std::string_view rest = *setting;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = text::trim_white_space(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // Empty items are allowed, so "a,,b" or a trailing comma adds no key and raises no error.
      if (item.empty()) continue;
      auto key = crypto::unhex_array<32>(item);
      if (!key) throw Error("ZEPHANOR_NETWORK_UPDATE_KEY holds \"" + std::string(item) + "\", not a 64-hex public key");
      keys.push_back(*key);
    }
  }
  return keys;
}

namespace {

std::string lossy_trim(const std::string& s) {
  return std::string(text::trim_white_space(text::to_valid_utf8(s)));
}

// Turns a timeout into an exception, so callers only ever look at the output of a command that
// ended by itself.
proc::Output run_within(proc::Command cmd, std::chrono::milliseconds limit) {
  proc::RunOptions opts;
  opts.timeout = limit;
  proc::Output out = proc::run(std::move(cmd), opts);
  if (out.timed_out) throw Error("deadline has elapsed");
  return out;
}

void curl_fetch(const std::string& url, const fs::path& file, const Limits& limits) {
  // With -f an HTTP error status becomes a failed exit, so an error page is not taken for the
  // file; -sS drops the progress meter but keeps the error text used below.
  proc::Output out = run_within(proc::Command("curl", {"-fsSL", "-o", file.string(), url}), limits.fetch);
  if (!out.exit.success())
    throw Error("cannot fetch " + url, std::vector<std::string>{lossy_trim(out.err).empty()
                                                                    ? "curl exited with status " +
                                                                          std::to_string(out.exit.code.value_or(-1))
                                                                    : lossy_trim(out.err)});
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Learns the version without downloading the release: curl follows the redirects with HEAD
// requests and prints only the address it ended at. An address ending in "/tag/v1.4.0" yields
// "1.4.0".
std::string probe_latest(const Limits& limits) {
  const std::string page(services::kLatestReleasePage);
  proc::Output out = run_within(
      proc::Command("curl", {"-fsSLI", "--max-time", "50", "-o", "/dev/null", "-w", "%{url_effective}", page}),
      limits.probe);
  std::string text = text::to_valid_utf8(out.out);
  size_t at = text.rfind("/tag/v");
  // The 6 is the length of "/tag/v", so the leading v is not part of the version.
  std::string version = at == std::string::npos ? std::string() : std::string(text::trim_white_space(text.substr(at + 6)));
  if (at == std::string::npos || version.empty() || !out.exit.success())
    throw Error("no release found at " + text);
  return version;
}

// Downloads the script and its detached signature into `dir` and returns the script's path only if
// the signature verifies. The path lies inside `dir`, so the folder must outlive the run. With no
// keys it throws before fetching anything.
fs::path fetch_verified_script(const fs::path& dir, const std::vector<crypto::PublicKey>& keys, const Limits& limits) {
  if (keys.empty())
    throw Error(
        "no update key is trusted, so no install script may run: set ZEPHANOR_NETWORK_UPDATE_KEY to the maker's "
        "public key (64 hex characters)");
  const std::string base(services::kLatestDownload);
  const fs::path script = dir / "install.sh";
  const fs::path sig = dir / "install.sh.sig";
  curl_fetch(base + "/install.sh", script, limits);
  curl_fetch(base + "/install.sh.sig", sig, limits);
  const std::string sig_text(text::trim_white_space(read_file(sig)));
  auto signature = crypto::unhex_array<64>(sig_text);
  // A 64-byte signature takes 128 hex characters; white space around it, such as a final newline,
  // was trimmed above.
  if (sig_text.size() != 128 || !signature) throw Error("the install script's signature is not 128 hex characters");
  const std::string bytes = read_file(script);
  const crypto::Bytes msg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // One matching key is enough, so an old and a new key can be accepted side by side.
  for (const auto& key : keys)
    if (crypto::verify(key, msg, *signature)) return script;
  throw Error("the install script's signature does not verify under a trusted update key");
}

proc::Command install_command(const fs::path& script, const fs::path& program_folder) {
  // Run through sh, so the downloaded file needs no execute permission.
  proc::Command cmd("sh", {script.string()});
  cmd.env.push_back({"ZEPHANOR_NETWORK_BIN_DIR", program_folder.string()});
  cmd.env.push_back({"ZEPHANOR_NETWORK_NO_PROMPT", "1"});
  return cmd;
}

// Copies the target's bytes and mode to a ".previous" file beside it. A constructor that throws
// gets no destructor call, so each failure after the copy is created removes it here.
Rollback::Rollback(fs::path target) : target_(std::move(target)), copy_(target_.string() + ".previous") {
  struct stat st{};
  if (::stat(target_.c_str(), &st) != 0) throw Error::from_errno(errno, "cannot keep a copy of " + target_.string());
  std::string bytes = read_file(target_);
  // A copy left by an update that was cut off would block every later one.
  if (::unlink(copy_.c_str()) != 0 && errno != ENOENT)
    throw Error::from_errno(errno, "cannot remove the stale " + copy_.string());
  // O_EXCL insists on a new file, which is why the stale copy is removed first. The umask may
  // clear bits of this mode, so fchmod sets them again after the writing.
  int fd = ::open(copy_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) throw Error::from_errno(errno, "cannot keep a copy of " + target_.string());
  size_t off = 0;
  while (off < bytes.size()) {
    // A write may take only part of the data, so the loop continues from `off`, and an interrupted
    // call is repeated.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(copy_.c_str());
      throw Error::from_errno(err, "cannot keep a copy of " + target_.string());
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, st.st_mode & 07777);
  // Some file systems report a failed write only at close, so the copy counts as made only after
  // this succeeds.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(copy_.c_str());
    throw Error::from_errno(err, "cannot keep a copy of " + target_.string());
  }
}

Rollback::~Rollback() {
  // An exception leaving a destructor would end the process, so a failed restore is only logged.
  try {
    restore();
  } catch (...) {
    util::log_line("the previous program was not put back: " + current_error_text());
  }
}

void Rollback::restore() {
  if (done_) return;
  // Set before the rename, so that after a failed explicit restore the destructor does not try
  // again.
  done_ = true;
  // The copy is in the target's own folder, so the rename stays on one file system and replaces
  // the target in one step.
  if (::rename(copy_.c_str(), target_.c_str()) != 0)
    throw Error::from_errno(errno, "cannot put back the previous " + target_.string());
}

void Rollback::keep_new() {
  if (done_) return;
  done_ = true;
  ::unlink(copy_.c_str());
}

namespace {

// A private folder for the downloads, removed afterwards.
struct PrivateDir {
  fs::path path;
  PrivateDir() {
    std::string tmpl = (fs::temp_directory_path() / "zephanor-update-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in `tmpl` and creates the folder open to its
    // owner only.
    if (!::mkdtemp(tmpl.data())) throw Error::from_errno(errno, "cannot make a temporary folder");
    path = tmpl;
  }
  ~PrivateDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, as a destructor needs; leftovers are
    // then simply left behind.
    fs::remove_all(path, ec);
  }
};

}  // namespace

// Returns an empty result when there is nothing newer, and throws on every failure it detects.
CheckResult check_once(const fs::path& target, const Limits& limits) {
  const std::string candidate = probe_latest(limits);
  if (!is_newer_version(candidate)) return {};
  const fs::path folder = target.parent_path();
  // Looked up before the installer runs, while the folder is still as the previous program left
  // it.
  const bool old_copy = util::has_old_name_copy(target);

  PrivateDir dir;
  const fs::path script = fetch_verified_script(dir.path, trusted_update_keys(), limits);
  // Declared after `dir`, so on an exception the previous program is put back before the downloads
  // are removed.
  Rollback rollback(target);

  proc::Command cmd = install_command(script, folder);
  // Nobody is there to answer, so the script reads end of input at once instead of waiting.
  cmd.in = proc::Stdio::null();
  cmd.new_process_group = true;
  proc::Output out = proc::run(std::move(cmd), {std::nullopt, limits.install});
  if (out.timed_out) throw Error("install timed out");
  if (!out.exit.success()) throw Error("install failed: " + lossy_trim(out.err));

  // A zero exit from the script does not show what was installed, so the program at the target is
  // asked. The last word of its answer is taken: "name 1.4.0" gives "1.4.0".
  proc::Output ver = run_within(proc::Command(target.string(), {"--version"}), limits.verify);
  std::string words = lossy_trim(ver.out);
  size_t sp = words.find_last_of(" \t\n");
  std::string installed = sp == std::string::npos ? words : words.substr(sp + 1);
  if (!is_newer_version(installed))
    throw Error("the latest release installed as " + installed + ", which is not newer than this one; not restarting");
  // Must follow the version check, since it deletes the copy. An exception after this point leaves
  // the new program in place.
  rollback.keep_new();
  if (old_copy) util::write_old_name_copy(target);
  return {true, installed};
}

// Installs whatever release is latest, even the version already running. The script shares the
// caller's terminal, no time limit is passed for it, and its exit status alone decides between
// keeping and rolling back.
void run_upgrade_install(const fs::path& target) {
  const bool old_copy = util::has_old_name_copy(target);
  PrivateDir dir;
  const fs::path script = fetch_verified_script(dir.path, trusted_update_keys());
  Rollback rollback(target);
  proc::Command cmd = install_command(script, target.parent_path());
  cmd.in = proc::Stdio::inherit();
  cmd.out = proc::Stdio::inherit();
  cmd.err = proc::Stdio::inherit();
  proc::Output out = proc::run(std::move(cmd));
  if (!out.exit.success()) throw Error("install exited with status " + std::to_string(out.exit.code.value_or(-1)));
  rollback.keep_new();
  if (old_copy) util::write_old_name_copy(target);
}

}  // namespace zn::update
