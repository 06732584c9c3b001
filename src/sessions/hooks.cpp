#include "sessions/hooks.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "agents/codex.hpp"
#include "config/folders.hpp"
#include "sessions/git_info.hpp"
#include "daemon/state/log.hpp"
#include "daemon/state/state.hpp"
#include "sessions/sessions.hpp"
#include "envelope/envelope.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "store/messages.hpp"
#include "text/unicode.hpp"
#include "util/time.hpp"

namespace zn::sessions {

namespace {

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool is_off(const daemon::Shared& s, const ipc::req::Hook& h) {
  if (h.cwd && config::folder_is_off(s.store->config, *h.cwd)) return true;
  for (const auto& d : h.dirs)
    if (config::folder_is_off(s.store->config, d)) return true;
  return false;
}

// A person's terminal seen live on another of their machines under the same name, while an older
// engine in the team can't tell the two apart: this one takes another name.
void check_terminal_name(daemon::Shared& s, std::int64_t now) {
  const std::string key = "cli:terminal";
  const std::string old_address = address_of(s, "terminal");
  std::string new_name;
  try {
    const PeerNames peers = peer_sessions(s, now);
    {
      daemon::StateLock lock(s);
      auto it = s.live_sessions.find(key);
      if (it == s.live_sessions.end() || peers.all_terminals || !peers.live.count(it->second.name)) return;
      const daemon::LiveSession& ls = it->second;
      util::GitInfo git{ls.repo_root, ls.repo, ls.branch};
      new_name = pick_name(s, s.store->guarded.db, key, ls.agent, ls.cwd, ls.requested_name, git, peers, now);
    }
    daemon::log(
        fmt::format("{} is on another machine too, and an older engine is in the team: now {}", old_address, new_name));
    set_status(s, key, std::nullopt, new_name);
  } catch (const std::exception& e) {
    daemon::log(fmt::format("renaming {}: {}", old_address, error_text(e)));
  }
}

}  // namespace

asio::awaitable<ipc::HookReply> handle_hook(daemon::SharedPtr sp, ipc::req::Hook h) {
  daemon::Shared& s = *sp;
  const std::int64_t now = util::now_ms();
  const std::string key = h.agent + ":" + h.session_id;

  if (is_off(s, h)) {
    bool left = false;
    {
      daemon::StateLock lock(s);
      left = end_live_session(s, key, now, "");
      if (h.event == "end")
        s.registry.off_folder.erase(key);
      else if (h.event != "doing")
        s.registry.off_folder[key] = OffFolder{h.event == "tool" || h.event == "prompt", now};
    }
    // Its waiting asks and inbox reads end with it.
    if (left) daemon::raise_wakeup(sp);
    throw Error(std::string(kOffHere));
  }
  {
    daemon::StateLock lock(s);
    s.registry.off_folder.erase(key);
  }

  if (h.event == "end") {
    bool left = false;
    {
      daemon::StateLock lock(s);
      auto it = s.live_sessions.find(key);
      if (it != s.live_sessions.end() && !it->second.connection) left = end_live_session(s, key, now, "ended");
    }
    if (left) daemon::raise_wakeup(sp);
    co_return ipc::HookReply{};
  }

  bool live = false;
  {
    daemon::StateLock lock(s);
    live = s.live_sessions.count(key) > 0;
  }
  if (live && key == "cli:terminal") check_terminal_name(s, now);
  if (!live) {
    std::optional<std::string> folder = h.cwd;
    {
      daemon::StateLock lock(s);
      if (!folder)
        if (auto row = store::session_by_key(s.store->guarded.db, key)) folder = row->cwd;
    }
    if (!folder) folder = "/";
    const util::GitInfo git = co_await git_info(sp, *folder);
    ipc::SessionReg reg;
    reg.key = key;
    reg.agent = h.agent;
    reg.cwd = *folder;
    reg.agent_session_id = h.session_id;
    reg.pid = h.pid;
    reg.tier = ipc::DeliveryTier::Pull;
    reg.name = h.name;
    register_session(s, std::nullopt, reg, git, now);
  }

  if (h.agent == "cli" && h.keep) {
    daemon::StateLock lock(s);
    if (auto it = s.live_sessions.find(key); it != s.live_sessions.end() && !it->second.mailbox) {
      it->second.mailbox = true;
      store::upsert_session(s.store->guarded.db, session_row(it->second, now), s.person);
    }
  }

  if (h.agent == "codex" && h.transcript) {
    // Only keeps the rollout scan in step with the file; delivery asks it again when it needs to know.
    const std::string* path = &*h.transcript;
    co_await rt::spawn_blocking([path] { return agents::is_busy(*path); });
  }

  // The session's key begins with its agent's name: the PATH search is made here, before the lock.
  const bool codex_found = codex_program_found(h.agent);
  daemon::StateLock lock(s);
  auto it = s.live_sessions.find(key);
  if (it == s.live_sessions.end()) co_return ipc::HookReply{};
  daemon::LiveSession& ls = it->second;
  if (h.transcript) ls.transcript = h.transcript;
  if (h.event == "doing") {
    if (h.doing) {
      std::string_view trimmed = text::trim_white_space(*h.doing);
      if (trimmed.empty())
        ls.doing.reset();
      else
        ls.doing = std::string(text::take_scalars(trimmed, 200));
    }
    co_return ipc::HookReply{};
  }
  ls.last_hook = now;
  ls.tier = ipc::better_tier(ls.tier, hook_tier(ls.agent, ls.program_failed, codex_found));
  if (h.pid) ls.pid = h.pid;
  // A command-line session has no process the daemon watches: `listen` reports the mail it handed out
  // ("prompt") and ends, and nothing would ever say that the session is done with it. It shows idle,
  // as a session whose client has gone.
  const bool busy = (h.event == "tool" || h.event == "prompt") && ls.agent != "cli";
  const std::string word = busy ? "busy" : "idle";
  if (ls.status != word) {
    ls.status = word;
    ls.status_since = now;
  }
  ipc::HookReply reply;
  reply.address = address_of(s, ls.name);
  if (h.mail) {
    auto& shown = s.store->guarded.shown;
    auto messages = store::unread_messages(s.store->guarded.db, *reply.address, shown);
    if (h.event == "tool") std::erase_if(messages, [](const store::Message& m) { return !m.wake; });
    const auto shown_at = std::chrono::steady_clock::now();
    const std::int64_t handed_at = steady_ms();
    // A hook's mail that is never confirmed shows again once its 90 s are over: its older entry goes,
    // so the map holds no more than the mail of the last 90 s.
    std::erase_if(s.pushed_ids, [&](const auto& entry) {
      return handed_at - entry.second > std::chrono::milliseconds(store::kShownFor).count();
    });
    for (const auto& m : messages) {
      reply.ids.push_back(m.id);
      s.pushed_ids[m.id] = handed_at;
      shown[m.id] = shown_at;
    }
    if (!reply.ids.empty()) mark_attached(s, s.store->guarded.db, key);
    if (!messages.empty()) reply.text = envelope::message_envelope(messages, ls.agent, false);
  }
  co_return reply;
}

}  // namespace zn::sessions
