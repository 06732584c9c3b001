/*
 * Builds the who-list: this machine's sessions, stored ones when all are asked for, then the
 * teammates' sessions from their last presence, after which the list is filtered and sorted and
 * the team's details are added. local_sessions first brings the live session table in line with
 * Claude Code's files (adopting, ending and renaming sessions) and only then makes entries from
 * it. The table is shared and guarded by StateLock, which is released before every co_await. It
 * can therefore change between steps, so later steps look sessions up again by key and keep no
 * references into it.
 */
#include "sessions/directory.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "agents/doing.hpp"
#include "agents/file_read.hpp"
#include "config/folders.hpp"
#include "sessions/directory_order.hpp"
#include "sessions/git_info.hpp"
#include "daemon/state/log.hpp"
#include "sessions/sessions.hpp"
#include "teamops/snapshot.hpp"
#include "teamops/join.hpp"
#include "teamops/machines.hpp"
#include "services/services.hpp"
#include "peer/loops.hpp"
#include "peer/network.hpp"
#include "rt/runtime.hpp"
#include "rt/notify.hpp"
#include "store/messages.hpp"
#include "store/sessions.hpp"
#include "team/edit.hpp"
#include "teamops/removal.hpp"
#include "team/invite.hpp"
#include "text/unicode.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/slug.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zn::sessions {

namespace {

using sessions::ClaudeSession;

// Blocking-pool jobs that read the doing texts side by side.
constexpr std::size_t kDoingReaders = 4;

// The key is either a key of live_sessions or "pid:" and a process number for a Claude Code file;
// the text read comes back under the same key.
struct DoingRequest {
  std::string key;
  agents::DoingQuery query;
};

// The first Claude Code file matching the session by its own session id or by its process; and
// whether the match was made on the process.
struct Match {
  // Points into the vector given to match_claude, so it holds only while that vector lives
  // unchanged. Null when nothing matched.
  const ClaudeSession* file = nullptr;
  bool by_pid = false;
};
// Files are tried in the order given, the id before the process within each one, so an earlier
// file that matches by process wins over a later one that matches by id.
Match match_claude(const daemon::LiveSession& ls, const std::vector<ClaudeSession>& files) {
  if (!ls.agent_session_id && !ls.pid) return {};
  for (const auto& c : files) {
    if (ls.agent_session_id && c.session_id == ls.agent_session_id) return {&c, false};
    if (ls.pid && c.pid == *ls.pid) return {&c, true};
  }
  return {};
}

bool one_of(const std::optional<std::string>& v, std::initializer_list<std::string_view> words) {
  if (!v) return false;
  for (auto w : words)
    if (*v == w) return true;
  return false;
}

util::GitInfo git_of(const daemon::LiveSession& ls) { return util::GitInfo{ls.repo_root, ls.repo, ls.branch}; }

// What each session is doing, read on the blocking pool with up to kDoingReaders transcripts side by
// side (each transcript has a lock of its own): the first who-list after a start reads every tail.
asio::awaitable<std::unordered_map<std::string, std::string>> read_doing_all(std::vector<DoingRequest> requests) {
  // Shared by the waiting coroutine and the posted jobs, each of which holds a shared_ptr to it.
  // The texts need no lock: next gives each index to one job, which alone writes that slot, and
  // they are read only after the last job has finished.
  struct Batch {
    std::vector<DoingRequest> requests;
    std::vector<std::optional<std::string>> texts;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> running{0};
    rt::Notify done;
  };
  auto batch = std::make_shared<Batch>();
  batch->requests = std::move(requests);
  const std::size_t n = batch->requests.size();
  batch->texts.resize(n);
  const std::size_t readers = std::min<std::size_t>(kDoingReaders, n);
  // With no requests no job would run and nothing would signal done, so the wait is skipped
  // altogether.
  if (readers > 0) {
    // Listening begins before the jobs are posted, since they may all finish before this coroutine
    // reaches its wait.
    auto finished = batch->done.listen(co_await asio::this_coro::executor);
    batch->running = readers;
    for (std::size_t r = 0; r < readers; ++r)
      asio::post(rt::Runtime::current().blocking(), [batch] {
        // Readers take the next free index until none is left. With 6 requests and 4 readers, the
        // indices 0 to 5 are handed out once each, and a reader that draws 6 or more stops.
        for (std::size_t i; (i = batch->next.fetch_add(1)) < batch->requests.size();) {
          try {
            batch->texts[i] = agents::read_doing(batch->requests[i].query);
          } catch (const std::exception&) {
            // best effort: a session whose files cannot be read shows no doing text
          }
        }
        // fetch_sub returns the count before the subtraction, so of four readers the last to
        // finish sees 1 and wakes the waiter.
        if (batch->running.fetch_sub(1) == 1) batch->done.notify_all();
      });
    co_await finished.wait();
  }
  std::unordered_map<std::string, std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    if (batch->texts[i]) out[batch->requests[i].key] = std::move(*batch->texts[i]);
  co_return out;
}

}  // namespace

// Fills in what every entry has, with "live" and no delivery tier as starting values; callers
// overwrite these, and add since, doing and unread, where they know better.
ipc::SessionInfo session_address(const std::string& person, const std::string& machine, const std::string& name,
                                 const std::string& agent, const std::string& cwd, const util::GitInfo& git) {
  ipc::SessionInfo info;
  info.address = person + "/" + name;
  info.name = name;
  info.person = person;
  info.machine = machine;
  info.agent = agent;
  info.cwd = util::tilde_path(std::filesystem::path(cwd));
  info.repo = git.repo;
  info.branch = git.branch;
  info.status = "live";
  info.tier = ipc::DeliveryTier::None;
  return info;
}

// An automatic name is cut to its first three words, so "fix the login page" goes into the slug as
// "fix the login"; names from other sources are used whole. None when there is no name or its slug
// is empty.
std::optional<std::string> claude_display_name(const ClaudeSession& c) {
  if (!c.name) return std::nullopt;
  std::string text;
  if (c.name_source == std::optional<std::string>("auto")) {
    auto words = text::split_white_space(*c.name);
    for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
      if (i) text += ' ';
      text += words[i];
    }
  } else {
    text = *c.name;
  }
  std::string slug = util::slug(text);
  if (slug.empty()) return std::nullopt;
  return slug;
}

bool claude_json_lists_us(const std::string& path) {
  auto text = agents::read_regular_file(path);
  if (!text) return false;
  // With exceptions switched off, malformed JSON gives a discarded value, which counts as not
  // listed, like an unreadable file.
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  auto servers = v.find("mcpServers");
  if (servers == v.end() || !servers->is_object()) return false;
  auto us = servers->find("zephanor-network");
  return us != servers->end() && us->is_object();
}

// The file is read once per process and the answer kept, so a later change to it is noticed only
// after a restart.
bool claude_code_wired() {
  static std::once_flag once;
  static bool wired = false;
  std::call_once(once, [] {
    std::filesystem::path folder =
        util::getenv_raw("CLAUDE_CONFIG_DIR") ? std::filesystem::path(*util::getenv_raw("CLAUDE_CONFIG_DIR"))
                                              : util::home_dir();
    wired = claude_json_lists_us((folder / ".claude.json").string());
  });
  return wired;
}

// me is a key of live_sessions, not a name or an address. include_unregistered adds the Claude
// Code sessions that no live session matched.
asio::awaitable<std::vector<ipc::SessionInfo>> local_sessions(daemon::SharedPtr sp, std::optional<std::string> me,
                                                              bool include_unregistered) {
  daemon::Shared& s = *sp;
  // 1, 2: the live Claude Code sessions outside folders where the network is off.
  std::vector<ClaudeSession> claude = co_await rt::spawn_blocking([] { return sessions::list_claude_sessions(); });
  std::erase_if(claude, [&](const ClaudeSession& c) { return c.cwd && config::folder_is_off(s.store->config, *c.cwd); });

  // 3, 4: git information of every folder in play.
  std::vector<std::string> folders;
  {
    // The folders are copied out because git_info is awaited below, and the lock must not be held
    // across a suspension.
    daemon::StateLock lock(s);
    for (const auto& [k, ls] : s.live_sessions) folders.push_back(ls.cwd);
  }
  for (const auto& c : claude)
    if (c.cwd) folders.push_back(*c.cwd);
  std::unordered_map<std::string, util::GitInfo> git_map;
  for (const auto& f : folders) git_map[f] = co_await git_info(sp, f);

  // 5: adoption of Claude Code sessions, when Claude Code runs this program as its MCP server.
  if (!claude.empty() && claude_code_wired()) {
    const std::int64_t now = util::now_ms();
    for (const auto& c : claude) {
      util::GitInfo git;
      if (c.cwd)
        if (auto it = git_map.find(*c.cwd); it != git_map.end()) git = it->second;
      if (!c.session_id) continue;
      const std::string key = "claude-code:" + *c.session_id;
      bool registered = false;
      {
        daemon::StateLock lock(s);
        // Other keys under which this same process is registered. If process 4242 was adopted with
        // session id A and its file now says B, the entry for A is ended before B is registered,
        // so the process does not stay listed twice.
        std::vector<std::string> moved;
        for (const auto& [k, ls] : s.live_sessions)
          if (ls.agent == "claude-code" && ls.pid && *ls.pid == c.pid && k != key) moved.push_back(k);
        sessions::end_moved_sessions(s, moved, now);
        registered = s.live_sessions.count(key) > 0;
      }
      if (!registered) {
        ipc::SessionReg reg;
        reg.key = key;
        reg.agent = "claude-code";
        reg.cwd = c.cwd.value_or("/");
        reg.agent_session_id = c.session_id;
        reg.pid = c.pid;
        reg.tier = ipc::DeliveryTier::Push;
        // An automatic name may name a session on adoption, but step 6 leaves "auto" out, so it
        // never renames one already registered. With any other source the name stays unset.
        if (one_of(c.name_source, {"user", "peer", "hook", "auto"})) reg.name = claude_display_name(c);
        try {
          sessions::register_and_deliver(sp, std::nullopt, reg, git);
        } catch (const std::exception& e) {
          daemon::log(fmt::format("adding the Claude session of process {}: {}", c.pid, error_text(e)));
        }
      }
      daemon::StateLock lock(s);
      // Looked up again because the lock was released in between and the registration may have
      // failed.
      if (auto it = s.live_sessions.find(key); it != s.live_sessions.end()) {
        it->second.last_hook = now;
        // A socket in the file raises the tier to Push, unless program_failed is set; without a
        // socket the tier stays as it was.
        if (c.messaging_socket_path && !it->second.program_failed) it->second.tier = ipc::DeliveryTier::Push;
      }
    }
  }

  // 6: names the user gave sessions in Claude Code.
  std::vector<std::pair<std::string, std::string>> renames;
  {
    daemon::StateLock lock(s);
    for (const auto& [k, ls] : s.live_sessions) {
      auto m = match_claude(ls, claude);
      if (!m.file || !one_of(m.file->name_source, {"user", "peer", "hook"}) || !m.file->name) continue;
      std::string slug = util::slug(*m.file->name);
      // Skipping an equal name avoids setting it again on every listing.
      if (!slug.empty() && slug != ls.name) renames.emplace_back(k, std::move(slug));
    }
  }
  for (const auto& [k, name] : renames) {
    try {
      sessions::set_status(s, k, std::nullopt, name);
    } catch (const std::exception&) {
      // a name that is taken stays with its holder; the session keeps its own
    }
  }

  // 7, 8: what each session is doing, read in one blocking job.
  std::vector<DoingRequest> requests;
  {
    daemon::StateLock lock(s);
    for (const auto& [k, ls] : s.live_sessions) {
      auto m = match_claude(ls, claude);
      std::optional<std::string> sid = ls.agent_session_id;
      // A match by process means the registered id is missing or differs from the file's, so the
      // file's id is used to find the doing text.
      if (m.file && m.by_pid && m.file->session_id) sid = m.file->session_id;
      requests.push_back({k, agents::DoingQuery{ls.agent, sid, ls.transcript}});
    }
  }
  // Asked for every file, since it is not settled yet which ones will remain without a live
  // session; the last loop looks these keys up.
  for (const auto& c : claude)
    requests.push_back({fmt::format("pid:{}", c.pid), agents::DoingQuery{"claude-code", c.session_id, std::nullopt}});
  auto doing_map = co_await read_doing_all(std::move(requests));

  // 9: the entries.
  std::vector<ipc::SessionInfo> out;
  // Held to the end, with no co_await after it, so pruning, the git update and the entries all
  // work on one state of the table.
  daemon::StateLock lock(s);
  store::Database& db = s.store->guarded.db;
  sessions::prune_stale_sessions(s, db);
  for (auto& [k, ls] : s.live_sessions) {
    // A session registered while the lock was free may have a folder that is not in git_map; it
    // keeps the git values it had.
    if (auto it = git_map.find(ls.cwd); it != git_map.end()) {
      ls.repo_root = it->second.top;
      ls.repo = it->second.repo;
      ls.branch = it->second.branch;
    }
  }
  // Processes whose file belongs to a live session; the loop for unregistered sessions skips them
  // so that none appears twice.
  std::unordered_set<std::uint32_t> matched;
  for (const auto& [k, ls] : s.live_sessions) {
    auto m = match_claude(ls, claude);
    if (m.file) matched.insert(m.file->pid);
    auto info = session_address(s.person, s.machine, ls.name, ls.agent, ls.cwd, git_of(ls));
    // Claude Code's own status comes first, then the one set on the session, then the "live" from
    // session_address.
    if (m.file && m.file->status)
      info.status = *m.file->status;
    else if (ls.status)
      info.status = *ls.status;
    // The time follows the source of the status where it can. If the file has a status but no
    // time, the session's own status time is used, or its registration time when it has no status.
    if (m.file && m.file->status && m.file->status_updated_at)
      info.since = m.file->status_updated_at;
    else if (ls.status)
      info.since = ls.status_since;
    else
      info.since = ls.registered_at;
    // A text set on the session itself wins over the one read from its transcript.
    if (ls.doing)
      info.doing = ls.doing;
    else if (auto it = doing_map.find(k); it != doing_map.end())
      info.doing = it->second;
    info.tier = ls.tier;
    info.unread = store::count_unread(db, info.address);
    info.is_me = me && *me == k;
    out.push_back(std::move(info));
  }
  if (include_unregistered) {
    for (const auto& c : claude) {
      if (matched.count(c.pid)) continue;
      util::GitInfo git;
      if (c.cwd)
        if (auto it = git_map.find(*c.cwd); it != git_map.end()) git = it->second;
      // Without a usable name the process number stands in, as in "claude-4242".
      auto name = claude_display_name(c).value_or(fmt::format("claude-{}", c.pid));
      auto info = session_address(s.person, s.machine, name, "claude-code", c.cwd.value_or(""), git);
      if (c.status) info.status = *c.status;
      info.since = c.status_updated_at ? c.status_updated_at : c.started_at;
      if (auto it = doing_map.find(fmt::format("pid:{}", c.pid)); it != doing_map.end()) info.doing = it->second;
      out.push_back(std::move(info));
    }
  }
  co_return out;
}

asio::awaitable<ipc::Directory> who(daemon::SharedPtr sp, ipc::req::Who request) {
  daemon::Shared& s = *sp;
  // In the team network's first second the teammates are not connected yet: shown now, each would be
  // listed offline although it is up. A teammate still being reached after it is listed as such.
  if (auto net = daemon::read_network(s)) co_await peer::wait_settled(*net, peer::kReadSettleLimit);
  ipc::Directory d;
  d.sessions = co_await local_sessions(sp, request.me, true);
  if (request.all) {
    daemon::StateLock lock(s);
    store::Database& db = s.store->guarded.db;
    for (const auto& row : store::all_sessions(db, s.live_sessions, s.store->config)) {
      auto info = session_address(s.person, s.machine, row.name, row.agent, row.cwd,
                                  util::GitInfo{std::nullopt, row.repo, row.branch});
      // Stored sessions are not running, so the preset "live" is replaced and since tells when
      // each was last seen.
      info.status = "offline";
      info.since = row.last_seen;
      info.doing = row.doing;
      info.tier = row.tier;
      info.unread = store::count_unread(db, info.address);
      d.sessions.push_back(std::move(info));
    }
  }
  d.machines = teamops::machine_infos(s);
  const team::HeldLedger team = teamops::held_snapshot(s);
  if (auto net = daemon::read_network(s); net && team) {
    const auto peers = peer::snapshot_peers(*net);
    for (const auto& [member, id, entry] : peer::member_peers(team, peers)) {
      const peer::PeerEntry& peer = *entry;
      // Sessions of an unconnected teammate are listed only when all are asked for, from the
      // presence last held for it.
      if (!peer.online && !request.all) continue;
      for (const auto& session : peer.presence.sessions) {
        ipc::SessionInfo info = from_peer_session(session);
        // Person and machine come from the team's member record, not from what the peer sent, and
        // the address is rebuilt from them so that the three agree.
        info.person = member->body.person;
        info.machine = member->body.machine;
        info.address = info.person + "/" + info.name;
        info.is_me = false;
        if (!peer.online) {
          // The status in an old presence no longer holds, so it gives way to "offline" and the
          // time the peer was last seen.
          info.status = "offline";
          info.since = peer.last_seen;
        }
        d.sessions.push_back(std::move(info));
      }
    }
  }
  if (request.filter) {
    apply_filter(*request.filter, d.sessions);
    // An empty filter is still applied but not reported back as one.
    if (!text::to_lower(*request.filter).empty()) d.filter = request.filter;
  }
  sort_who(s.person, d.sessions);
  // The removal notice is looked up only when no team is held.
  if (team) d.team = team::blank_control_chars(team->meta.body.name);
  else d.removed = teamops::removal_notice(s);
  // Only a team with a link gets an invite line; the encoded link stands after the # of the join
  // page's URL.
  if (team && team->link)
    d.invite_line = team::invite_line(services::join_page_url(
        team::encode_team_link(teamops::team_link_contents(s, *team, team->link->body.secret))));
  d.person = s.person;
  d.machine = s.machine;
  d.features = {"hidden", "host-agents", "prune-stale"};
  co_return d;
}

}  // namespace zn::sessions
