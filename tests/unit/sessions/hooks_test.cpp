/*
 * Drives the hook handler with the events an agent's hooks send and checks the session, the mail
 * and the off-folder marks they leave behind. Each event runs to its end on the runtime before the
 * test looks at the state. Tests build on the order of events: a first event registers the
 * session, later ones change its status or fetch mail, and an end event or an off folder takes it
 * away.
 */
#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <set>

#include "peer/network.hpp"
#include "sessions/directory.hpp"
#include "sessions/hooks.hpp"
#include "fixture.hpp"
#include "util/time.hpp"

namespace zn::test {
namespace {

using ipc::DeliveryTier;

class Hooks : public Registry {
 protected:
  // SetUp asks for the rules once the object is fully built, so this override is the one called
  // and dir already has its path.
  std::map<std::string, std::string> off_folders() override { return {{(dir.path / "private").string(), "off"}}; }

  // The process id is always this one, so a session registered with the same id counts as
  // belonging to the hook's host.
  ipc::HookReply hook(std::string agent, std::string event, std::string id, std::optional<std::string> cwd = "/work/app",
                      bool mail = true) {
    ipc::req::Hook h;
    h.agent = std::move(agent);
    h.event = std::move(event);
    h.session_id = std::move(id);
    h.cwd = std::move(cwd);
    h.mail = mail;
    h.pid = ::getpid();
    return runtime->block_on(sessions::handle_hook(s, h));
  }
  // For requests with members the short form does not set, such as doing, transcript, dirs or
  // keep.
  ipc::HookReply hook_req(ipc::req::Hook h) { return runtime->block_on(sessions::handle_hook(s, std::move(h))); }
};

TEST_F(Hooks, FirstEventRegistersAndEventsSetStatusAndTier) {
  auto r = hook("cursor", "start", "s1");
  EXPECT_EQ(r.address, "ann/app-cursor");
  auto* ls = live("cursor:s1");
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(ls->tier, DeliveryTier::Turn);
  EXPECT_EQ(ls->status, "idle");
  EXPECT_EQ(ls->pid, static_cast<std::uint32_t>(::getpid()));
  const auto since = ls->status_since;

  hook("cursor", "tool", "s1");
  EXPECT_EQ(live("cursor:s1")->status, "busy");
  const auto busy_since = live("cursor:s1")->status_since;
  // Not strictly greater: both events can fall within the same millisecond.
  EXPECT_GE(busy_since, since);
  hook("cursor", "prompt", "s1");
  EXPECT_EQ(live("cursor:s1")->status_since, busy_since);  // unchanged word keeps its time
  hook("cursor", "stop", "s1");
  EXPECT_EQ(live("cursor:s1")->status, "idle");
}

TEST_F(Hooks, HooksOfAHostWhoseMcpServerCameFirstTakeOverItsSession) {
  // The MCP server of the host process (this one, as the hook gives it) registered by its process.
  const auto host = static_cast<std::uint32_t>(::getpid());
  // Registered under a process key because the agent's own session id is not known yet. The start
  // hook brings the same process id and the id g2, so the entry moves to gemini:g2 and keeps its
  // connection, name and waiting mail.
  auto first = add(4, reg("proc:88", "gemini", "/work/app", DeliveryTier::Pull, std::nullopt, host));
  const std::string waiting = mail(first.address);
  auto r = hook("gemini", "start", "g2");
  EXPECT_EQ(r.address, first.address);
  EXPECT_EQ(r.ids, std::vector<std::string>{waiting});  // its mail is the same session's
  EXPECT_EQ(live("proc:88"), nullptr);
  auto* ls = live("gemini:g2");
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(ls->connection, 4u);
  EXPECT_EQ(ls->agent_session_id, "g2");
  EXPECT_EQ(ls->status, "idle");
  ASSERT_TRUE(row(first.name));
  EXPECT_EQ(row(first.name)->key, "gemini:g2");
  {
    daemon::StateLock lock(*s);
    EXPECT_EQ(s->live_sessions.size(), 1u);
  }
  // The server of another process stays a session of its own when this host's hooks start a new one.
  add(9, reg("proc:89", "gemini", "/work/app", DeliveryTier::Pull, std::nullopt, static_cast<std::uint32_t>(::getppid())));
  // The parent's process id belongs to a running process other than the hook's host, so proc:89 is
  // not taken over.
  hook("gemini", "start", "g3");
  EXPECT_NE(live("gemini:g3"), nullptr);
  EXPECT_NE(live("proc:89"), nullptr);
}

TEST_F(Hooks, DoingEventSetsOnlyTheDoingText) {
  hook("cursor", "start", "s1");
  ipc::req::Hook h;
  h.agent = "cursor";
  h.event = "doing";
  h.session_id = "s1";
  h.doing = "  writing the parser  ";
  h.transcript = "/tmp/t.jsonl";
  auto r = hook_req(h);
  EXPECT_FALSE(r.address);
  EXPECT_EQ(live("cursor:s1")->doing, "writing the parser");
  EXPECT_EQ(live("cursor:s1")->transcript, "/tmp/t.jsonl");
  // Text is trimmed before it is stored, so a lone space becomes empty and clears the doing text
  // instead of storing a blank.
  h.doing = " ";
  hook_req(h);
  EXPECT_FALSE(live("cursor:s1")->doing);
}

TEST_F(Hooks, MailIsHandedOutAndToolTakesOnlyWakeMail) {
  hook("cursor", "start", "s1");
  const std::string quiet = mail("ann/app-cursor", false);
  const std::string wake = mail("ann/app-cursor", true);
  auto tool = hook("cursor", "tool", "s1");
  EXPECT_EQ(tool.ids, (std::vector<std::string>{wake}));
  ASSERT_TRUE(tool.text);
  EXPECT_NE(tool.text->find("hello ann/app-cursor"), std::string::npos);
  {
    daemon::StateLock lock(*s);
    EXPECT_TRUE(s->pushed_ids.count(wake));
    // Handed-out ids never confirmed do not pile up: one handed out long ago is gone at the next hook.
    s->pushed_ids["01JOLDOLDOLDOLDOLDOLDOLD00"] = s->pushed_ids[wake] - 91'000;
  }
  // Ids shown in an answer are left out of the next listing for a while; the quiet one comes now.
  auto stop = hook("cursor", "stop", "s1");
  // A stop hands out quiet mail too. The wake message is still unread, but its id is among those
  // already handed out, so it is not repeated.
  EXPECT_EQ(stop.ids, (std::vector<std::string>{quiet}));
  {
    daemon::StateLock lock(*s);
    EXPECT_FALSE(s->pushed_ids.count("01JOLDOLDOLDOLDOLDOLDOLD00"));
    EXPECT_TRUE(s->pushed_ids.count(wake));
  }
  EXPECT_TRUE(live("cursor:s1")->attached);
  auto no_mail = hook("cursor", "stop", "s1", "/work/app", false);
  EXPECT_TRUE(no_mail.ids.empty());
  EXPECT_FALSE(no_mail.text);
}

TEST_F(Hooks, EndEndsHookSessionsButNotConnectionSessions) {
  hook("cursor", "start", "s1");
  hook("cursor", "end", "s1");
  EXPECT_EQ(live("cursor:s1"), nullptr);
  // Ending removes the live entry only; the stored row stays and keeps the name.
  EXPECT_TRUE(row("app-cursor"));

  add(5, reg("claude-code:c", "claude-code", "/w"));
  hook("claude-code", "end", "c");
  // This session is held by connection 5, which is still there, so an end event does not remove
  // it.
  EXPECT_NE(live("claude-code:c"), nullptr);
}

// However a live session ends, teammates hear of it at once: the presence loop's bell rings (after the
// state lock is let go) and the presence it then builds no longer has the session.
TEST_F(Hooks, ASessionThatEndsWakesThePresenceLoopAndLeavesThePresence) {
  std::filesystem::create_directories(dir.path / "private");
  const std::string off = (dir.path / "private").string();
  struct Case {
    const char* what;
    std::string key;
    std::function<void()> start, end;
  };
  // The rounds share one state, so each uses a session key of its own. The lambdas refer to locals
  // of this test and are run only within it.
  const Case cases[] = {
      {"an end event", "cursor:e1", [&] { hook("cursor", "start", "e1"); }, [&] { hook("cursor", "end", "e1"); }},
      {"an event from a folder that is off", "cursor:o1", [&] { hook("cursor", "start", "o1"); },
       [&] { EXPECT_THROW(hook("cursor", "tool", "o1", off), Error); }},
      {"hooks gone quiet", "cursor:q1", [&] { hook("cursor", "start", "q1"); },
       [&] {
         daemon::StateLock lock(*s);
         const std::int64_t now = util::now_ms();
         // One millisecond past the limit, and the same now is handed to the prune, so the session
         // is stale without any waiting.
         s->live_sessions.at("cursor:q1").last_hook = now - sessions::kHookSilenceMs - 1;
         sessions::prune_stale_sessions(*s, s->store->guarded.db, now);
       }},
      {"its agent going on to another conversation", "claude-code:m1",
       [&] { add(9, reg("claude-code:m1", "claude-code", "/work/moved")); },
       [&] { add(9, reg("claude-code:m2", "claude-code", "/work/moved")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No thread runs this context: handlers wait until the poll below, which makes the check free
    // of timing. It is declared before net, whose executor refers to it, so it is destroyed after
    // it.
    asio::io_context io;
    auto net = std::make_shared<peer::TeamNetwork>();
    net->executor = io.get_executor();
    c.start();
    ASSERT_NE(live(c.key), nullptr);
    // Copied now, because the live entry is gone once the session has ended.
    const std::string name = live(c.key)->name;
    auto names = [&] {
      std::set<std::string> out;
      for (const auto& info : runtime->block_on(sessions::build_presence(s)).sessions) out.insert(info.name);
      return out;
    };
    EXPECT_TRUE(names().count(name));
    {
      // The network is in place only while the session ends, so a ring caused by the start cannot
      // be mistaken for the one being checked.
      util::WriteLock lock(s->network_mu);
      s->network = net;
    }
    c.end();
    {
      util::WriteLock lock(s->network_mu);
      s->network.reset();
    }
    EXPECT_EQ(live(c.key), nullptr);
    bool woken = false;
    net->push_wake.async_wait(asio::bind_executor(io, [&](asio::error_code ec) { woken = !ec; }));
    io.poll();  // the ring posted when the session ended, then the wait it completes
    EXPECT_TRUE(woken);
    EXPECT_FALSE(names().count(name));
  }
}

TEST_F(Hooks, OffFolderEventsAreRefusedAndRemembered) {
  std::filesystem::create_directories(dir.path / "private");
  hook("cursor", "start", "s1");
  const std::string off = (dir.path / "private").string();
  struct Case {
    std::string event;
    bool entry;
    // The rows run in order on one session, each from the state the last one left: tool marks it
    // busy, doing leaves that as it is, stop clears it and end removes the entry altogether.
    bool busy;
  } cases[] = {{"tool", true, true}, {"doing", true, true}, {"stop", true, false}, {"end", false, false}};
  for (const auto& c : cases) {
    try {
      hook("cursor", c.event, "s1", off);
      ADD_FAILURE() << c.event;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Your user turned zephanor-network off for this folder");
    }
    EXPECT_EQ(live("cursor:s1"), nullptr) << c.event;
    // Taken after live(), which locks for itself, and let go at the end of the round, before the
    // next hook needs it.
    daemon::StateLock lock(*s);
    auto it = s->registry.off_folder.find("cursor:s1");
    ASSERT_EQ(it != s->registry.off_folder.end(), c.entry) << c.event;
    if (c.entry) EXPECT_EQ(it->second.busy, c.busy) << c.event;
  }
  // An off entry keeps registration away; an event from an on folder clears it.
  EXPECT_THROW(hook("cursor", "tool", "s1", off + "/x"), Error);
  EXPECT_THROW(add(std::nullopt, reg("cursor:s1", "cursor", "/work/app")), Error);
  hook("cursor", "stop", "s1", "/work/app");
  EXPECT_TRUE(off_folder_empty());
  EXPECT_NE(live("cursor:s1"), nullptr);

  // A further folder of the session in an off place is enough.
  ipc::req::Hook h;
  h.agent = "cursor";
  h.event = "stop";
  h.session_id = "s2";
  h.cwd = "/work/app";
  h.dirs = {"/work/other", off};
  EXPECT_THROW(hook_req(h), Error);
}

TEST_F(Hooks, TerminalKeepSetsTheMailbox) {
  ipc::req::Hook h;
  h.agent = "cli";
  h.event = "start";
  h.session_id = "terminal";
  h.cwd = "/work";
  h.keep = true;
  hook_req(h);
  ASSERT_NE(live("cli:terminal"), nullptr);
  EXPECT_TRUE(live("cli:terminal")->mailbox);
  // The mark has to be in the stored row as well as in the live session, so that it is still known
  // when the session is not live.
  EXPECT_TRUE(row(live("cli:terminal")->name)->mailbox);
}

}  // namespace
}  // namespace zn::test
