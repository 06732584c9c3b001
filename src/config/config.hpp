#pragma once
// config.toml: the settings the person at this machine chooses. Read strictly where a broken file must
// not be replaced, forgivingly where only a decision is needed; rewritten whole from the record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/lock.hpp"

namespace zn::config {

// How messages from a teammate's machine are let in.
enum class InboundPolicy { accept = 0, hold = 1, refuse = 2 };

// "accept", "hold" or "refuse".
std::string_view policy_word(InboundPolicy policy);

struct Inbound {
  InboundPolicy default_policy = InboundPolicy::accept;  // the key `default`
  std::map<std::string, InboundPolicy> people;           // per person, ordered by key bytes

  bool operator==(const Inbound&) const = default;
};

struct Config {
  std::optional<std::string> person;
  bool share_paths = false;
  bool share_unmanaged = false;
  bool lan = true;
  bool tray = true;
  bool sorvel = false;
  bool auto_update = true;
  std::optional<std::uint16_t> port;
  Inbound inbound;
  std::map<std::string, std::string> folders;  // folder path to a word; only "off" counts

  bool operator==(const Config&) const = default;
};

// state folder / config.toml
std::filesystem::path config_path();

// The whole file, or none when it does not exist; other failures throw the system's error.
std::optional<std::string> read_text_if_present(const std::filesystem::path& path);

// The strict read: the default Config when the file (or the state folder) is missing; otherwise the
// file's settings, or zn::Error (unreadable, not UTF-8, bad TOML, a value of the wrong kind).
Config read_config();

// The forgiving read: read_config(), or on an error one warning line on standard error and the defaults.
Config load_config();

// Every writer of config.toml holds this lock (config.lock in the state folder, made with the folder
// when missing) across its whole read-modify-write, so that two processes never lose each other's
// edits. Blocks while another writer holds it. Throws.
util::LockFile lock_config();

// Rewrites config.toml whole from the record, under the lock. Creates the state folder (0700) when
// missing. Throws.
void save_config(const Config& config);

// Under the lock: the strict read, then `edit`, then the rewrite when `edit` returns true. A file that
// does not read gives "fix {path} first: {its error}" and nothing is written.
void update_config(const std::function<bool(Config&)>& edit);

// The settings of a TOML text, strictly (what read_config does with the file's content).
Config parse_config(std::string_view text);
// The exact text save_config writes.
std::string render_config(const Config& config);

// The person name from a configured one: its slug, or "me"; without one, the slug of USER, or "me".
std::string default_person(const std::optional<std::string>& configured);
// A name given on the command line, unchanged; else default_person of the file's person.
std::string person_name(const std::optional<std::string>& given);


}  // namespace zn::config
