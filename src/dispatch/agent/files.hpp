#pragma once
// The dispatched agent's folder and the files in it: the pairing record, the key, the on/off switch,
// the status the icon reads and the audit log. Several processes share the folder (the running agent,
// the icon, commands a person types), so every file another process reads is replaced whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.hpp"
#include "quic/endpoint.hpp"
#include "rt/error.hpp"

namespace zn::dispatch::agent {

namespace fs = std::filesystem;

inline constexpr uint64_t kAuditLimit = 5'242'880;
// The folder an installer sets up for every user of the machine.
inline constexpr std::string_view kSystemFolder = "/Library/Application Support/zephanor/agent";
// What this build reports as its operating system (pair, hello, system.summary).
inline constexpr std::string_view kOs = "linux";

struct AgentHome {
  fs::path path;
  uint64_t audit_limit = kAuditLimit;
};

// central.json.
struct Paired {
  std::string central;  // 64 lower-case hex
  std::string central_fingerprint;
  std::string name;
  int64_t paired_at = 0;
  std::optional<std::string> relay;
  bool operator==(const Paired&) const = default;
};

// state/status.json.
struct Shown {
  int64_t ts = 0;
  bool connected = false;
  std::optional<std::string> busy;
  std::optional<std::string> central;
  bool operator==(const Shown&) const = default;
};

struct DisplayState {
  enum class Kind : uint8_t { Stopped, Off, Busy, Waiting };
  Kind kind = Kind::Stopped;
  std::string action;      // Busy
  bool connected = false;  // Waiting
  bool operator==(const DisplayState&) const = default;
};

// The folder rule: ZEPHANOR_AGENT_HOME (set and not empty), the --home option, the system folder
// when its state/installed is a regular file, else $HOME/.zephanor/agent ("/" without HOME).
fs::path choose_folder(const std::optional<fs::path>& home_option, const fs::path& system_folder = kSystemFolder);

// Creates the folder and its parents (mode 0777 less the umask); throws the system's error.
void create_folder(const fs::path& folder);

std::optional<Paired> read_pairing(const fs::path& folder);
// The pretty JSON of central.json: one key per line, relay always written, no final line break.
std::string write_pairing(const Paired& p);
// Writes central.json whole: a temporary file, synced, then renamed over it.
void save_pairing(const fs::path& folder, const Paired& p);

crypto::SigningKey load_key(const fs::path& folder);

bool is_off(const fs::path& folder);
void switch_off(const fs::path& folder);
void switch_on(const fs::path& folder);

// Truncates a regular file (not through a link), syncs it and removes the path. Never fails; the
// removal's errno (0 when the path is gone) is returned for callers that must know.
int wipe_file(const fs::path& path);
// Wipes central.json and agent.key; the first entry that is still there afterwards, as
// "{path}: {reason}", or none.
std::optional<Error> forget_pairing(const fs::path& folder);

// One audit line: the fields, then "ts" and "kind". Rotates at the limit; never fails.
void append_audit(const AgentHome& home, std::string_view kind,
                  nlohmann::ordered_json fields = nlohmann::ordered_json::object());

// Replaces state/status.json through status.json.tmp; the error, which callers may ignore.
std::optional<Error> write_shown(const fs::path& folder, bool connected, const std::optional<std::string>& busy);
std::optional<Shown> read_shown(const fs::path& folder);

DisplayState display_state(const std::optional<Shown>& shown, bool off, int64_t now);
std::string display_label(const DisplayState& state);

// {relay, direct_addrs} of the endpoint's current address.
nlohmann::ordered_json link_summary(const quic::Endpoint& endpoint);

// A whole file of at most `limit` bytes, or the errno of the failure (EFBIG when it is larger).
std::variant<std::string, int> read_file(const fs::path& path, size_t limit);
// The same as none on any failure.
std::optional<std::string> read_small_file(const fs::path& path, size_t limit);

}  // namespace zn::dispatch::agent
