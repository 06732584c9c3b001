#pragma once
// This machine's sessions as the who-list shows them, and the who-list itself. Listing also keeps
// the registry in step with Claude Code: its live sessions are adopted, older conversations of the
// same process ended, user-given names taken over, git information refreshed, stale sessions pruned.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sessions/claude.hpp"
#include "daemon/state/state.hpp"
#include "net/wire.hpp"
#include "ipc/protocol.hpp"
#include "ipc/records.hpp"
#include "util/git.hpp"

namespace zn::sessions {

ipc::SessionInfo session_address(const std::string& person, const std::string& machine, const std::string& name,
                                 const std::string& agent, const std::string& cwd, const util::GitInfo& git);

// The name the user gave a Claude Code session (an "auto" name: its first three words), slugged.
std::optional<std::string> claude_display_name(const sessions::ClaudeSession& c);

// Whether Claude Code lists this program as an MCP server; read once per process.
bool claude_code_wired();
// The same test on one .claude.json file, uncached.
bool claude_json_lists_us(const std::string& path);

asio::awaitable<std::vector<ipc::SessionInfo>> local_sessions(daemon::SharedPtr s, std::optional<std::string> me,
                                                              bool include_unregistered);

// What this machine tells its peers: its sessions (hidden ones left out, paths cut to their last
// folder unless shared), the names of hidden and offline sessions, the kept names and its features.
asio::awaitable<net::Presence> build_presence(daemon::SharedPtr s);
// A session as the peer protocol carries it, and back: the same members in the protocol's own record.
net::PeerSession to_peer_session(ipc::SessionInfo info);
ipc::SessionInfo from_peer_session(net::PeerSession session);

// The `who` op: this machine's sessions, its offline ones with `all`, filtered and sorted.
asio::awaitable<ipc::Directory> who(daemon::SharedPtr s, ipc::req::Who request);

}  // namespace zn::sessions
