#pragma once
// The daemon's record of one registered agent session, the value of the live-sessions map (guarded by
// the state mutex). The session registry fills and updates it; the connection server reads the binding
// to its connection when that connection ends.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ipc/protocol.hpp"

namespace zn::daemon {

struct LiveSession {
  std::optional<std::uint64_t> connection;  // the connection it registered over, if any
  std::optional<std::int64_t> last_hook;    // ms of its last hook event
  std::string key;
  std::string agent;
  std::string cwd;
  std::optional<std::string> agent_session_id;
  std::optional<std::string> requested_name;
  std::optional<std::uint32_t> pid;
  bool hidden = false;
  ipc::DeliveryTier tier = ipc::DeliveryTier::Pull;
  std::string name;
  std::optional<std::string> repo_root;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> doing;
  std::optional<std::string> status;
  std::int64_t status_since = 0;
  std::optional<std::string> transcript;
  std::optional<std::pair<std::int64_t, std::int64_t>> program_retry;  // next attempt ms, back-off ms
  std::int64_t registered_at = 0;
  std::uint64_t wait_generation = 0;
  bool program_failed = false;
  bool push_ready = false;
  bool mailbox = false;
  bool attached = false;
};

}  // namespace zn::daemon
