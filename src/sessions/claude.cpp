/*
 * Finds the Claude Code sessions running now: reads the .json files of the sessions folder, parses
 * them and drops those whose process is gone. Nothing is cached, so each call reads the folder
 * afresh. The socket lookup goes through the same list and so only considers sessions whose
 * process was alive at that reading.
 */
#include "sessions/claude.hpp"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "agents/file_read.hpp"
#include "json/reader.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace zn::sessions {

namespace fs = std::filesystem;

std::optional<ClaudeSession> parse_claude_session(std::string_view text) {
  try {
    auto doc = json::Document::parse(text);
    auto o = doc.root().object("struct ClaudeSession");
    ClaudeSession c;
    c.pid = o.req<std::uint32_t>("pid");
    c.session_id = o.opt<std::string>("sessionId");
    c.cwd = o.opt<std::string>("cwd");
    c.name = o.opt<std::string>("name");
    c.name_source = o.opt<std::string>("nameSource");
    c.status = o.opt<std::string>("status");
    c.status_updated_at = o.opt<std::int64_t>("statusUpdatedAt");
    c.started_at = o.opt<std::int64_t>("startedAt");
    c.messaging_socket_path = o.opt<std::string>("messagingSocketPath");
    o.finish();
    return c;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<ClaudeSession> list_claude_sessions() {
  std::vector<ClaudeSession> out;
  std::error_code ec;
  fs::directory_iterator it(util::claude_config_dir() / "sessions", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // The part after the last dot must be exactly "json" with something before it: "123.json"
    // passes, while ".json" (dot at 0) and "123.json.tmp" are skipped.
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) continue;
    auto text = agents::read_regular_file(it->path());
    if (!text) continue;
    auto session = parse_claude_session(*text);
    if (!session || !util::process_alive(session->pid)) continue;
    out.push_back(std::move(*session));
  }
  return out;
}

std::optional<agents::MessagingEndpoint> claude_socket_for(const std::optional<std::string>& session_id,
                                                           std::optional<std::uint32_t> pid) {
  // An id that could name a path elsewhere is not used for a lookup at all.
  std::optional<std::string> id = session_id && agents::safe_session_id(*session_id) ? session_id : std::nullopt;
  if (!id && !pid) return std::nullopt;
  for (const auto& c : list_claude_sessions()) {
    // The test of id comes first because two empty optionals compare equal: without it a file
    // lacking a session id would match a lookup made by process only.
    const bool by_id = id && c.session_id == id;
    const bool by_pid = pid && c.pid == *pid;
    if (!by_id && !by_pid) continue;
    // The first match decides: without a socket it ends the search, even if a later file would
    // match too.
    if (!c.messaging_socket_path) return std::nullopt;
    return agents::MessagingEndpoint{*c.messaging_socket_path, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace zn::sessions
