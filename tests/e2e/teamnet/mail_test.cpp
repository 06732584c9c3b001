// Mail between two machines of one team: delivered, queued while the other is down or stopped, held
// by a policy, refused as a loop, and an approval that goes back signed.

#include "teamnet.hpp"

namespace {

TEST_F(TeamNet, AMessageReachesASessionOnTheOtherMachine) {
  both_up();
  EXPECT_TRUE(logged(a, "net: connected to " + std::string()));
  // The test setting that lengthens the network's limits is never in force unseen.
  EXPECT_NE(slurp(a.log_path()).find("] ZEPHANOR_NETWORK_TEST_LIMITS is set: the network's time limits are at least 600 s\n"),
            std::string::npos)
      << slurp(a.log_path());
  // B's ledger becomes A's, link included
  zn::test::eventually([&] { return kv(b, "team") == kv(a, "team"); });
  EXPECT_EQ(kv(b, "team"), kv(a, "team"));
  EXPECT_TRUE(slurp(a.log_path()).find(" (in)") != std::string::npos ||
              slurp(a.log_path()).find(" (out)") != std::string::npos);

  listen_on_b();
  ASSERT_TRUE(a_knows_night()) << slurp(a.log_path()) << "----\n" << slurp(b.log_path());
  // b's listen has parked its inbox read, so the send's note says the session was waiting. (Its wait is
  // what is left of listen's 60 s, which a slow start may have cut to 59.)
  ASSERT_TRUE(logged(b, "] bob/night waits up to ")) << slurp(b.log_path());
  auto sent = zn(a, {"send", "bob/night", "hello bob"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_EQ(sent.out.substr(0, sent.out.find('\n')), "→ bob/night: delivered: the session was waiting for messages");
  EXPECT_EQ(listener.wait().code, 0);
  EXPECT_NE(slurp(root / "listen.out").find("from=\"ann/terminal@a1\""), std::string::npos) << slurp(root / "listen.out");
  EXPECT_EQ(outbox(a), 0u);
  auto who = zn(a, {"who", "--json"});
  EXPECT_NE(who.out.find("\"bob/night\""), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("\"b1\""), std::string::npos) << who.out;
}

TEST_F(TeamNet, MailWaitsWhileTheOtherMachineIsDownAndArrivesWhenItIsBack) {
  both_up();
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  listener.kill(SIGKILL);
  listener.wait();
  // b1 stops the way it restarts: its network closes, and a1 sees the connection end
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    const std::string log = slurp(a.log_path());
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::size_t ended = count("disconnected");
  ASSERT_EQ(zn(b, {"stop"}).exit.code, 0);
  b.daemon.wait();
  zn::test::eventually([&] { return count("disconnected") != ended; });
  ASSERT_GT(count("disconnected"), ended) << slurp(a.log_path());
  auto sent = zn(a, {"send", "bob/night", "are you there?"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_EQ(sent.out.substr(0, sent.out.find('\n')),
            "→ bob/night: queued: not connected to bob/night right now; it goes out as soon as it is");
  EXPECT_EQ(outbox(a), 1u);
  start(b);
  zn::test::eventually([&] { return outbox(a) == 0; });
  EXPECT_EQ(outbox(a), 0u) << slurp(a.log_path());
  auto read = zn(b, {"listen", "--as", "night", "--wait", "0"});
  EXPECT_NE(read.out.find("are you there?"), std::string::npos) << read.out << read.err;
}

// b1's daemon is stopped (SIGSTOP): nothing closes, it only stops answering. a1 counts it offline a few
// seconds after its first unanswered packet, answers a send to it at once as queued, and counts it
// online again once it goes on, when what was queued reaches it.
TEST_F(TeamNet, AStoppedMachineCountsAsOfflineUntilItGoesOnAndThenGetsItsMail) {
  // a1 meets the limits under test: a peer's silence, and the wait for an ack that does not come.
  a.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = "0";
  both_up();
  EXPECT_EQ(slurp(a.log_path()).find("ZEPHANOR_NETWORK_TEST_LIMITS is set"), std::string::npos) << "0 lengthens nothing";
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  listener.kill(SIGKILL);
  listener.wait();
  auto online = [&] { return zn(a, {"who", "--json"}).out.find("\"bob/night\"") != std::string::npos; };
  ASSERT_TRUE(online());

  auto ended = [&] {
    std::size_t n = 0;
    const std::string log = slurp(a.log_path());
    for (auto at = log.find(" disconnected"); at != std::string::npos; at = log.find(" disconnected", at + 1)) ++n;
    return n;
  };
  const std::size_t ended_before = ended();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(b.daemon.pid(), SIGSTOP), 0);
  // The first send goes out and waits for an answer that does not come.
  auto first = zn(a, {"send", "bob/night", "one"});
  ASSERT_EQ(first.exit.code, 0) << first.err;
  EXPECT_EQ(first.out.rfind("→ bob/night: queued: ", 0), 0u) << first.out;
  ASSERT_TRUE(zn::test::eventually([&] { return !online(); })) << slurp(a.log_path());
  const double to_offline = seconds_since(stopped);
  // Counted offline while the connection still stands: long before the idle limit would end it.
  EXPECT_EQ(ended(), ended_before) << slurp(a.log_path());
  const auto before = std::chrono::steady_clock::now();
  auto second = zn(a, {"send", "bob/night", "two"});
  const double send_took = seconds_since(before);
  ASSERT_EQ(second.exit.code, 0) << second.err;
  EXPECT_EQ(second.out.substr(0, second.out.find('\n')),
            "→ bob/night: queued: not connected to bob/night right now; it goes out as soon as it is");
  std::printf("stopped b1: offline on a1 after %.1f s (one send meanwhile); a send then answered in %.2f s\n",
              to_offline, send_took);

  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(b.daemon.pid(), SIGCONT), 0);
  ASSERT_TRUE(zn::test::eventually(online)) << slurp(a.log_path());
  std::printf("b1 online again on a1 %.2f s after it went on\n", seconds_since(resumed));
  ASSERT_TRUE(zn::test::eventually([&] { return outbox(a) == 0; })) << slurp(a.log_path());
  auto read = zn(b, {"listen", "--as", "night", "--wait", "0"});
  EXPECT_NE(read.out.find("one"), std::string::npos) << read.out << read.err;
  EXPECT_NE(read.out.find("two"), std::string::npos) << read.out << read.err;
}

TEST_F(TeamNet, AHoldPolicyHoldsUntilApprovedAndALoopIsRefused) {
  std::ofstream(b.state() / "config.toml") << "person = \"bob\"\n[inbound]\ndefault = \"hold\"\n";
  both_up();
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  auto sent = zn(a, {"send", "bob/night", "may I?"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("→ bob/night: held until bob approves it", 0), 0u) << sent.out;
  auto approved = zn(b, {"approve", "--all"});
  EXPECT_EQ(approved.exit.code, 0) << approved.err;
  EXPECT_EQ(listener.wait().code, 0);
  EXPECT_NE(slurp(root / "listen.out").find("may I?"), std::string::npos);
}

TEST_F(TeamNet, TheThirteenthMessageFromOneSessionIsALoop) {
  both_up();
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  // a listening session on A sends them
  auto cmd = command_for(ZN_BINARY, {"listen", "--as", "chat", "--wait", "120"}, a);
  cmd.out = proc::Stdio::null();
  cmd.err = proc::Stdio::file(a.log.get());
  auto chat = proc::spawn(cmd);
  ASSERT_TRUE(logged(a, "session ann/chat registered")) << slurp(a.log_path());
  std::string last;
  for (int i = 0; i < 13; ++i) {
    auto sent = zn(a, {"send", "bob/night", "ping " + std::to_string(i), "--from", "ann/chat"});
    last = sent.out + sent.err;
  }
  EXPECT_NE(last.find("refused: these two agents have exchanged a lot of messages in the last few minutes, which looks "
                      "like a loop. Check with your user before continuing."),
            std::string::npos)
      << last;
  chat.kill(SIGKILL);
  chat.wait();
}

// ann's agent asks her about bob's message; she approves in the pop-up registered on a1, and the signed
// answer goes back to bob's session on b1, where it verifies under the team's name.
TEST_F(TeamNet, AnApprovalAboutATeammatesMessageReachesThemSignedAndVerifies) {
  both_up();
  const fs::path project = a.root / "alpha";
  fs::create_directories(project);
  auto session = a.env;
  session["ZEPHANOR_NETWORK_SESSION"] = "a1-alpha";
  session["USER"] = "ann";
  zn::testing::McpProcess ann(session, project);
  ann.initialize("2025-06-18", "claude-code");
  ASSERT_FALSE(zn::testing::is_error(ann.call(zn::testing::tool_call(1, "list_team"))));
  listen_on_b();
  ASSERT_TRUE(knows(b, "ann/alpha-claude")) << slurp(b.log_path());

  auto sent = zn(b, {"send", "ann/alpha-claude", "May I drop the old table?", "--from", "bob/night"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  std::string inbox;
  int call = 1000;  // past the ids of the calls below
  zn::test::eventually([&] {
    inbox = zn::testing::text_of(ann.call(zn::testing::tool_call(call++, "check_inbox")));
    return inbox.find("May I drop") != std::string::npos;
  });
  const auto at = inbox.find(" id=\"");
  ASSERT_NE(at, std::string::npos) << inbox;
  const std::string id = inbox.substr(at + 5, 26);

  // The pop-up: records its arguments, approves having shown everything, with a note.
  const fs::path prog = root / "desk";
  std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '" << (root / "args").string()
                      << "'\nprintf 'approve\\n999\\n999\\n  go ahead  '\n";
  ::chmod(prog.c_str(), 0755);
  std::ofstream(a.state() / "app.json") << "{\"pid\":" << ::getpid() << ",\"command\":[\"" << prog.string() << "\"]}";

  auto asked = ann.call(zn::testing::tool_call(200, "ask_user", {{"question", "Shall I tell bob yes?"}, {"about", id}}));
  ASSERT_FALSE(zn::testing::is_error(asked)) << asked.dump();
  const std::string reply = zn::testing::text_of(asked);
  EXPECT_TRUE(reply.starts_with("ann approved. Their note: go ahead (Sent to bob/night, signed.)")) << reply;
  const std::string args = slurp(root / "args");
  EXPECT_TRUE(args.starts_with("ask|ann/alpha-claude asks|bob/night")) << args;
  EXPECT_NE(args.find(" asked: May I drop the old table?|Shall I tell bob yes?|3600|"), std::string::npos) << args;

  EXPECT_EQ(listener.wait().code, 0);
  const std::string got = slurp(root / "listen.out");
  EXPECT_NE(got.find("<zephanor-approval from=\"ann/alpha-claude\" about=\"" + id + "\" verified>"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("ann approved \"Shall I tell bob yes?\" (the request they saw: \""), std::string::npos) << got;
  EXPECT_NE(got.find("May I drop the old table?\"). Their note: go ahead"), std::string::npos) << got;
  EXPECT_EQ(got.find("didn't verify"), std::string::npos) << got;
  EXPECT_EQ(ann.finish().first, 0);
}

}  // namespace
