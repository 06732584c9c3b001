/*
 * Two endless tasks, spawned by start_tasks, tie the daemon to the sorvel command-line tool. The
 * poll runs the tool's session list on the blocking pool, parses its JSON and brings
 * s->live_sessions into line with it: new sessions are registered, listed ones refreshed and
 * handed their waking mail, and vanished ones ended. PollState carries the --fields fallback and
 * the log rule from pass to pass. The relay keeper runs the relay as a child process and sleeps a
 * growing pause between starts. The state lock is held only over stretches without a co_await.
 */
#include "companion/sorvel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "daemon/state/log.hpp"
#include "mail/deliver.hpp"
#include "sessions/sessions.hpp"
#include "proc/wait.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "store/messages.hpp"
#include "store/sessions.hpp"
#include "text/unicode.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"
#include "util/slug.hpp"
#include "util/time.hpp"
#include "rt/spawn.hpp"

namespace zn::companion {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kListLimit = 30s;
constexpr auto kPollEvery = 15s;
// An hour is about 240 passes at one every 15 s, so a tool that rejects --fields costs one extra
// failed run an hour instead of one per pass.
constexpr auto kPlainFor = 3600s;
constexpr std::string_view kFields = "title,repo,branch,status,finished_at,is_archived";

// Folds a missing key, a value of another kind and an empty string into none. requested_name
// relies on this: an empty repo has to count as no repo.
std::optional<std::string> non_empty_string(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::string exit_text(const proc::Exit& e) {
  if (e.code) return "exit code " + std::to_string(*e.code);
  if (e.signal) return "signal " + std::to_string(*e.signal);
  return "unknown status";
}

}  // namespace

// A timeout throws, but a non-zero exit comes back with the output, so that poll_once can decide
// whether it means a fallback or a failure.
asio::awaitable<ListOutput> list_app_sessions(std::filesystem::path program, bool with_fields) {
  // Built and run on the blocking pool; only plain values cross into it.
  auto run = [program, with_fields] {
    proc::Command cmd(program.string(), {"session", "list", "--limit", "20", "--json"});
    if (with_fields) {
      cmd.args.emplace_back("--fields");
      cmd.args.emplace_back(kFields);
    }
    // With the null device as input, a tool that asks a question reads end of file instead of
    // waiting out the limit.
    cmd.in = proc::Stdio::null();
    proc::RunOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kListLimit);
    return proc::run(std::move(cmd), options);
  };
  proc::Output out = co_await rt::spawn_blocking(run);
  // The 30 s in the text is written by hand and has to follow kListLimit.
  if (out.timed_out) throw Error(program.string() + " session list gave no answer within 30 s");
  co_return ListOutput{out.exit, std::move(out.out), std::move(out.err)};
}

// An empty result is no error to poll_once: it ends all live sessions of agent "sorvel". Only a
// throw leaves them in place.
std::vector<AppSession> read_app_sessions(std::string_view json_text) {
  Json doc;
  try {
    doc = Json::parse(json_text);
  } catch (const Json::exception& e) {
    throw Error("the sorvel session list is not JSON", std::vector<std::string>{e.what()});
  }
  std::vector<AppSession> out;
  if (!doc.is_object()) return out;
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return out;
  for (const Json& item : *items) {
    if (!item.is_object()) continue;
    // Any value but null counts as finished, whatever its kind; a missing key means still open.
    if (auto f = item.find("finished_at"); f != item.end() && !f->is_null()) continue;
    if (auto a = item.find("is_archived"); a != item.end() && a->is_boolean() && a->get<bool>()) continue;
    AppSession s;
    if (auto id = item.find("session_id"); id != item.end() && id->is_string()) {
      s.id = id->get<std::string>();
    } else if (auto id2 = item.find("id"); id2 != item.end() && id2->is_string()) {
      s.id = id2->get<std::string>();
    } else {
      continue;
    }
    s.title = non_empty_string(item, "title");
    s.repo = non_empty_string(item, "repo");
    s.branch = non_empty_string(item, "branch");
    auto status = item.find("status");
    s.running = status != item.end() && status->is_string() && status->get<std::string>() == "running";
    out.push_back(std::move(s));
  }
  return out;
}

// The title "Fix the login page" hands "Fix the login" to the slug; a shorter title is used whole.
std::optional<std::string> requested_name(const AppSession& session) {
  if (!session.title || session.repo) return std::nullopt;
  const auto words = text::split_white_space(*session.title);
  std::string first;
  for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
    if (i) first += ' ';
    first += words[i];
  }
  const std::string base = util::slug(first);
  // A title that leaves nothing in its slug asks for no name, rather than for a bare "sorvel".
  if (base.empty()) return std::nullopt;
  return util::slug_join(base, "sorvel");
}

asio::awaitable<void> poll_once(daemon::SharedPtr s, PollState& state) {
  const auto program = agents::find_agent_program("sorvel");
  // Returns before the final sweep, so sessions mirrored earlier stay live, and poll_and_log
  // counts the pass as a success.
  if (!program) co_return;

  const bool try_fields = !state.plain_until || std::chrono::steady_clock::now() >= *state.plain_until;
  std::optional<std::string> listed;
  if (try_fields) {
    try {
      ListOutput r = co_await list_app_sessions(*program, true);
      // A non-zero exit leaves `listed` empty and so leads to the plain form just as a throw does.
      if (r.exit.success()) listed = std::move(r.out);
    } catch (const std::exception&) {
      // An older tool may not know --fields: the plain form follows.
    }
  }
  // The second run stands outside the handler because co_await is not allowed in a catch block. A
  // pass that needs both runs can spend up to 30 s on each.
  if (!listed) {
    ListOutput r = co_await list_app_sessions(*program, false);
    if (!r.exit.success()) {
      std::string said(text::trim_white_space(text::to_valid_utf8(r.err)));
      if (said.empty()) said = "sorvel session list ended with " + exit_text(r.exit);
      throw Error(said);
    }
    // Set only once the plain form has worked where --fields did not. A failure of both forms
    // throws above, and the next pass tries --fields again.
    if (try_fields) state.plain_until = std::chrono::steady_clock::now() + kPlainFor;
    listed = std::move(r.out);
  }

  const std::vector<AppSession> sessions = read_app_sessions(*listed);
  const std::int64_t now = util::now_ms();
  std::set<std::string> seen;
  for (const AppSession& app : sessions) {
    const std::string key = "sorvel:" + app.id;
    seen.insert(key);
    bool live = false;
    {
      // The lock covers just this lookup; registering and gathering the facts below run without
      // it.
      daemon::StateLock lock(*s);
      live = s->live_sessions.count(key) > 0;
    }
    if (!live) {
      ipc::SessionReg reg;
      reg.key = key;
      reg.agent = "sorvel";
      reg.cwd = "~";
      reg.agent_session_id = app.id;
      reg.tier = ipc::DeliveryTier::Push;
      reg.name = requested_name(app);
      sessions::register_and_deliver(*s, std::nullopt, reg, util::GitInfo{std::nullopt, app.repo, app.branch});
    }
    const auto facts = mail::gather_session_facts(*s, key);
    daemon::StateLock lock(*s);
    // Looked up again by key, because the lock was free since the first check and another task may
    // have changed the map.
    auto it = s->live_sessions.find(key);
    if (it == s->live_sessions.end()) continue;  // ended meanwhile
    daemon::LiveSession& ls = it->second;
    ls.last_hook = now;
    ls.doing = app.title;
    const char* word = app.running ? "busy" : "idle";
    // status_since moves only when the word changes, so it tells how long the session has been
    // busy or idle; last_hook moves on each pass.
    if (ls.status != word) {
      ls.status = word;
      ls.status_since = now;
    }
    auto& g = s->store->guarded;
    auto mail = store::unread_messages(g.db, sessions::address_of(*s, ls.name), g.shown);
    // Messages without `wake` leave this batch only, and a batch left empty is not delivered. The
    // state lock is still held during the delivery.
    std::erase_if(mail, [](const store::Message& m) { return !m.wake; });
    if (!mail.empty()) mail::deliver_to_session(s, key, mail, true, facts);
  }

  // A failed listing throws before this point, so it ends no session.
  daemon::StateLock lock(*s);
  // The keys are copied out first, because ending a session inside the loop could erase from the
  // map being walked.
  std::vector<std::string> gone;
  for (const auto& [key, ls] : s->live_sessions)
    if (ls.agent == "sorvel" && !seen.count(key)) gone.push_back(key);
  for (const auto& key : gone) sessions::end_live_session(*s, key, now, "");
}

asio::awaitable<void> poll_and_log(daemon::SharedPtr s, PollState& state) {
  std::optional<std::string> failure;
  try {
    co_await poll_once(s, state);
  } catch (const std::exception& e) {
    failure = error_text(e);
  }
  if (failure && !state.failing) daemon::log("listing Sorvel sessions: " + *failure);
  // Updated after each pass, so a success arms the log again: of fail, fail, success, fail, the
  // first and the fourth are logged.
  state.failing = failure.has_value();
}

asio::awaitable<void> poll_sessions(daemon::SharedPtr s) {
  // Lives in this coroutine's frame, which outlasts each pass that holds a reference to it. Passes
  // never overlap, as the wait starts after the pass has ended.
  PollState state;
  for (;;) {
    co_await poll_and_log(s, state);
    co_await rt::sleep_for(kPollEvery);
  }
}

// Returns the stored pause and doubles it for the next call: short runs give 30, 60, 120, 240,
// 480, 600, 600. A run of over 600 s resets it first, so that call gives 30 and the next 60.
std::chrono::seconds RelayPause::after(std::chrono::steady_clock::duration ran) {
  if (ran > std::chrono::seconds(600)) pause_ = 30s;
  const auto now = pause_;
  pause_ = std::min(pause_ * 2, std::chrono::seconds(600));
  return now;
}

asio::awaitable<void> relay_attempt(bool& warned) {
  const auto program = agents::find_agent_program("sorvel");
  if (!program) {
    if (!warned)
      daemon::log(
          "sorvel network __relay: the sorvel CLI isn't on this daemon's PATH; Sorvel's cloud agents can't reach "
          "this computer's agents");
    warned = true;
    co_return;
  }
  // Finding the program arms the warning again, so a later disappearance is logged once more.
  warned = false;
  proc::Command cmd(program->string(), {"network", "__relay"});
  // The relay ends when this pipe closes: held open, never written, closed when the daemon goes.
  cmd.in = proc::Stdio::pipe();
  cmd.out = proc::Stdio::null();
  cmd.err = proc::Stdio::inherit();
  std::optional<proc::Child> child;
  try {
    child.emplace(proc::spawn(cmd));
  } catch (const std::exception& e) {
    daemon::log("starting sorvel network __relay: " + error_text(e));
    // Returns normally, so keep_relay treats a failed start like a short run and the pause grows.
    co_return;
  }
  std::optional<std::string> wait_error;
  std::optional<proc::Exit> ended;
  try {
    ended = co_await proc::wait_exit(*child);
  } catch (const std::exception& e) {
    wait_error = error_text(e);
  }
  if (ended)
    daemon::log("sorvel network __relay stopped (" + exit_text(*ended) + ")");
  else
    daemon::log("sorvel network __relay: " + wait_error.value_or("waiting failed"));
  // If waiting failed, the relay may still be running; closing its input tells it to end before
  // keep_relay starts another.
  child->stdin_pipe().reset();
}

asio::awaitable<void> keep_relay(daemon::SharedPtr s) {
  (void)s;  // the relay touches no shared state; the reference keeps the daemon's lifetime
  RelayPause pause;
  bool warned = false;
  for (;;) {
    // A missing program counts as a very short attempt, so once it is installed, up to 600 s can
    // pass before the next look.
    const auto began = std::chrono::steady_clock::now();
    co_await relay_attempt(warned);
    co_await rt::sleep_for(pause.after(std::chrono::steady_clock::now() - began));
  }
}

void start_tasks(const daemon::SharedPtr& s) {
  // The setting alone starts the poll; the relay needs the SORVEL_RELAY variable as well.
  if (!s->store || !s->store->config.sorvel) return;
  auto ex = rt::Runtime::current().executor();
  rt::spawn_detached(ex, "poll_sessions", poll_sessions(s));
  if (util::env_var("SORVEL_RELAY")) rt::spawn_detached(ex, "keep_relay", keep_relay(s));
}

}  // namespace zn::companion
