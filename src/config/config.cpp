/*
 * Turns config.toml into a Config record and back. Reading goes through read_text_if_present and a
 * UTF-8 check to parse_config, which throws at the first value it cannot take; load_config wraps
 * this and falls back to the defaults. Writing renders the whole record, so comments and unknown
 * keys in the file do not survive it. save_config and update_config take the lock and then share
 * write_config, which takes none itself.
 */
#include "config/config.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "rt/error.hpp"
#include "text/unicode.hpp"
#include "tomledit/document.hpp"
#include "tomledit/quote.hpp"
#include "util/env.hpp"
#include "util/lock.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/slug.hpp"

namespace zn::config {

namespace fs = std::filesystem;

namespace {

using tomledit::kind_name;
using tomledit::where;

[[noreturn]] void wrong_kind(std::string_view key, const toml::node& node, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {} for key `{}` {}", kind_name(node), expected, key, where(node)));
}

bool read_bool(std::string_view key, const toml::node& node) {
  // value_exact converts nothing, so `lan = 1` is an error rather than true. The other readers are
  // as strict.
  if (auto v = node.value_exact<bool>()) return *v;
  wrong_kind(key, node, "a boolean");
}

std::string read_string(std::string_view key, const toml::node& node) {
  if (auto v = node.value_exact<std::string>()) return *v;
  wrong_kind(key, node, "a string");
}

const toml::table& read_table(std::string_view key, const toml::node& node) {
  if (const auto* t = node.as_table()) return *t;
  wrong_kind(key, node, "a table");
}

// The words are matched exactly, case included: "Accept" is an error.
InboundPolicy read_policy(std::string_view key, const toml::node& node) {
  std::string word = read_string(key, node);
  if (word == "accept") return InboundPolicy::accept;
  if (word == "hold") return InboundPolicy::hold;
  if (word == "refuse") return InboundPolicy::refuse;
  throw Error(fmt::format("unknown variant `{}`, expected one of `accept`, `hold`, `refuse` for key `{}` {}", word, key,
                          where(node)));
}

// `value` must already be TOML text. The key goes through quote_key because people's names and
// folder paths can hold characters that a bare key cannot.
std::string key_line(std::string_view key, std::string_view value) {
  return fmt::format("{} = {}\n", tomledit::quote_key(key), value);
}

}  // namespace

std::string_view policy_word(InboundPolicy policy) {
  switch (policy) {
    case InboundPolicy::accept: return "accept";
    case InboundPolicy::hold: return "hold";
    case InboundPolicy::refuse: return "refuse";
  }
  // Reached only by a value outside the enum.
  return "accept";
}

fs::path config_path() { return util::state_dir() / "config.toml"; }

Config parse_config(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& err) {
    throw Error(tomledit::describe(err));
  }
  Config c;
  // A key that matches no branch is skipped without an error, here and inside [inbound], while a
  // known key with a wrong value fails the whole read.
  for (const auto& [k, node] : doc) {
    std::string_view key = k.str();
    if (key == "person") c.person = read_string(key, node);
    else if (key == "share_paths") c.share_paths = read_bool(key, node);
    else if (key == "share_unmanaged") c.share_unmanaged = read_bool(key, node);
    else if (key == "lan") c.lan = read_bool(key, node);
    else if (key == "tray") c.tray = read_bool(key, node);
    else if (key == "sorvel") c.sorvel = read_bool(key, node);
    else if (key == "auto_update") c.auto_update = read_bool(key, node);
    else if (key == "port") {
      auto v = node.value_exact<std::int64_t>();
      if (!v) wrong_kind(key, node, "an integer from 0 to 65535");
      // Checked before the cast to 16 bits, which would turn 65536 into 0.
      if (*v < 0 || *v > 65535)
        throw Error(fmt::format("invalid value: integer `{}`, expected an integer from 0 to 65535 for key `port` {}", *v,
                                where(node)));
      c.port = static_cast<std::uint16_t>(*v);
    } else if (key == "inbound") {
      for (const auto& [ik, inode] : read_table(key, node)) {
        if (ik.str() == "default") {
          c.inbound.default_policy = read_policy("inbound.default", inode);
        } else if (ik.str() == "people") {
          for (const auto& [pk, pnode] : read_table("inbound.people", inode))
            c.inbound.people[std::string(pk.str())] = read_policy(fmt::format("inbound.people.{}", pk.str()), pnode);
        }
      }
    } else if (key == "folders") {
      for (const auto& [fk, fnode] : read_table(key, node))
        c.folders[std::string(fk.str())] = read_string(fmt::format("folders.{}", fk.str()), fnode);
    }
  }
  return c;
}

std::optional<std::string> read_text_if_present(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as none. A file that exists but cannot be opened must throw, or a
    // writer would take it for empty and replace it.
    if (errno == ENOENT) return std::nullopt;
    throw Error::from_errno(errno);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw Error::from_errno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Config read_config() {
  std::optional<std::string> text = read_text_if_present(config_path());
  if (!text) return Config{};
  if (!text::is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
  return parse_config(*text);
}

// For callers that must go on with some settings. A writer must not use it, since saving the
// defaults it returns would wipe a file that merely has a typing error.
Config load_config() {
  try {
    return read_config();
  } catch (const Error& e) {
    std::fputs(fmt::format("zephanor-network: ignoring {} (fix or delete it): {}\n", config_path().string(), e.message()).c_str(),
               stderr);
    return Config{};
  }
}

std::string render_config(const Config& c) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  // Unset optional values are left out, so that reading the text back gives none again.
  if (c.person) out += key_line("person", tomledit::quote_string(*c.person));
  out += key_line("share_paths", flag(c.share_paths));
  out += key_line("share_unmanaged", flag(c.share_unmanaged));
  out += key_line("lan", flag(c.lan));
  out += key_line("tray", flag(c.tray));
  out += key_line("sorvel", flag(c.sorvel));
  out += key_line("auto_update", flag(c.auto_update));
  if (c.port) out += key_line("port", std::to_string(*c.port));
  // The top-level keys have to be written before this header: in TOML, each key after a header
  // belongs to that table.
  out += "\n[inbound]\n";
  out += key_line("default", tomledit::quote_string(policy_word(c.inbound.default_policy)));
  out += "\n[inbound.people]\n";
  for (const auto& [person, policy] : c.inbound.people) out += key_line(person, tomledit::quote_string(policy_word(policy)));
  if (!c.folders.empty()) {
    out += "\n[folders]\n";
    for (const auto& [folder, word] : c.folders) out += key_line(folder, tomledit::quote_string(word));
  }
  return out;
}

// The lock lasts as long as the returned object, so callers keep it in a named local until their
// write is done.
util::LockFile lock_config() {
  util::ensure_state_dir();
  auto lock = util::lock_file(util::state_dir() / "config.lock", true);
  // A waiting flock only gives up on a signal storm; say so rather than write unguarded.
  if (!lock) throw Error("couldn't lock " + config_path().string() + ": another program kept it busy");
  return std::move(*lock);
}

namespace {
// The caller must hold the lock. Kept apart from save_config so that update_config, which already
// holds it, does not lock a second time and wait on itself.
void write_config(const Config& config) { util::write_file_atomically(config_path(), render_config(config)); }
}  // namespace

void save_config(const Config& config) {
  auto lock = lock_config();
  write_config(config);
}

void update_config(const std::function<bool(Config&)>& edit) {
  auto lock = lock_config();
  Config config;
  try {
    // The strict read, under the same lock as the write: no other writer that takes the lock can
    // slip in between, and a broken file stops the edit instead of being replaced by defaults.
    config = read_config();
  } catch (const std::exception&) {
    throw Error(fmt::format("fix {} first: {}", config_path().string(), Error::from_current_exception().message()));
  }
  if (edit(config)) write_config(config);
}

// A configured name whose slug is empty gives "me" at once; USER is consulted only when no name is
// configured.
std::string default_person(const std::optional<std::string>& configured) {
  if (configured) {
    std::string s = util::slug(*configured);
    return s.empty() ? "me" : s;
  }
  if (auto user = util::getenv_text("USER")) {
    std::string s = util::slug(*user);
    if (!s.empty()) return s;
  }
  return "me";
}

std::string person_name(const std::optional<std::string>& given) {
  // Returned as typed, without the slug that a configured name goes through, and without reading
  // the file.
  if (given) return *given;
  return default_person(load_config().person);
}

}  // namespace zn::config
