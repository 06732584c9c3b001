// Removals and leaves between the machines of one team: who finds itself removed, removals that
// cross, and what a removed key signs.

#include "teamnet.hpp"

namespace {

TEST_F(TeamNet, AMachineTheOthersNoLongerListFindsItselfRemovedAndRestartsWithoutATeam) {
  both_up();
  ASSERT_EQ(zn(a, {"stop"}).exit.code, 0);
  a.daemon.wait();
  // a1's ledger now says b1 has left (a newer record), b1's still says it is in
  auto again = run(ZN_TEST_LEDGER, {"--id", team_id, "--relay", relay_url, "--inactive", "1",
                                    a.state().string() + "=ann/a1", b.state().string() + "=bob/b1"},
                   a);
  ASSERT_EQ(again.exit.code, 0) << again.err;
  start(a);
  EXPECT_TRUE(logged(b, "this machine was removed from the team")) << slurp(a.log_path()) << "----\n"
                                                                         << slurp(b.log_path());
  EXPECT_EQ(b.daemon.wait().code, 0);
  EXPECT_FALSE(kv(b, "team").has_value());
  EXPECT_EQ(kv(b, "auto_join_off"), "removed");
  start(b);
  ASSERT_TRUE(logged(b, "listening on ")) << slurp(b.log_path());
  auto status = zn(b, {"who", "--json"});
  EXPECT_EQ(status.out.find("\"team\": \"crew\""), std::string::npos) << status.out;
}

// bob is removed while carol's c1 is away; once ann's a1 is offline, bob (scripted, with b1's key) gets
// c1, which still counts him in, to take a ledger where he admitted a new machine after his removal and
// that machine made him active again. When a1 and c1 meet, both drop all of it and agree byte for byte.
TEST_F(TeamNet, ARemovedMachineStaysOutThroughAMemberThatMissedItsRemoval) {
  ASSERT_NO_FATAL_FAILURE(three_in_team());

  start(a);
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());
  auto removed = zn(a, {"remove", "bob"});
  ASSERT_EQ(removed.exit.code, 0) << removed.err;
  ASSERT_EQ(zn(a, {"stop"}).exit.code, 0);
  a.daemon.wait();
  fs::remove(a.state() / "network.sock");

  start(c);
  ASSERT_TRUE(logged(c, "net: on relay " + relay_url)) << slurp(c.log_path());
  auto ledger_of = [&](const Machine& m) { return team::team_state_from_json(kv(m, "team").value_or("")); };
  auto seed_of = [](const fs::path& file) {
    const std::string bytes = slurp(file);
    std::array<std::uint8_t, 32> seed{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), seed.begin());
    return seed;
  };
  const auto bob = crypto::SigningKey::from_seed(seed_of(b.state() / "machine.key"));
  const auto fresh = crypto::SigningKey::generate();
  team::TeamState forged = ledger_of(c);
  ASSERT_TRUE(team::is_active_member(forged, bob.public_key()));
  team::put_member(forged, bob, fresh.public_key(), "bob", "b2", true);
  team::put_member(forged, fresh, bob.public_key(), "bob", "b1", true);

  const auto c_id = quic::SecretKey::from_seed(seed_of(c.state() / "machine.key")).public_key();
  const auto url = *quic::RelayUrl::parse(relay_url);
  asio::thread_pool pool(2);
  auto step = [&](auto awaitable) { return run_on(pool, std::move(awaitable)); };
  quic::EndpointBuilder builder(quic::SecretKey::from_seed(bob.seed()));
  builder.relays({url});
  auto ep = step(builder.bind(pool.get_executor()));
  auto conn = step(ep.connect(quic::EndpointAddr{c_id, {url}, {}}, "vantor/1"));
  auto stream = step(conn.open_bi());
  auto write = [&](const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    bytes += text;
    step([&stream, bytes = std::move(bytes)]() -> asio::awaitable<void> {
      co_await stream.send.write_all(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }());
  };
  write("{\"t\":\"hello\",\"team\":\"" + team_id + "\",\"proto\":1}");
  std::string state = "{\"t\":\"state\",\"state\":";
  team::serialize_team_state(forged, state);
  write(state + "}");
  // c1 took it: bob's new machine is in its copy.
  ASSERT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(c), fresh.public_key()); }))
      << slurp(c.log_path());
  conn.close(0, "bye");
  step(ep.close());

  start(a);
  zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); });
  EXPECT_EQ(kv(a, "team"), kv(c, "team")) << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const auto held = ledger_of(*m);
    EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
    EXPECT_FALSE(team::is_active_member(held, fresh.public_key()));
    EXPECT_TRUE(team::is_active_member(held, c_id.bytes));
    auto shown = zn(*m, {"team", "--json"});
    ASSERT_EQ(shown.exit.code, 0) << shown.err;
    EXPECT_EQ(shown.out.find("\"bob\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"carol\""), std::string::npos) << shown.out;
  }
}

// A teammate's ledger that lands while `leave` waits for its record to go out found ann no longer a
// member: the merge forgot the team and the daemon restarted under the leave, which then failed with
// "network daemon connection closed" and sometimes never told the team. Now the leave finishes.
TEST_F(TeamNet, ALeaveFinishesWhenATeammatesLedgerArrivesDuringItsWait) {
  ASSERT_NO_FATAL_FAILURE(three_in_team());
  both_up();
  const auto ann = key_of(a), carol = key_of(c);
  auto scripted = scripted_taken(carol, ann);
  // ann's ledger as she sends it when carol connects.
  std::optional<team::TeamState> held;
  while (!held)
    if (auto frame = scripted->read(); auto* st = std::get_if<net::wire::State>(&frame.kind)) held = st->state;
  auto cmd = command_for(ZN_BINARY, {"leave"}, a);
  proc::Fd out(::open((root / "leave.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  cmd.out = proc::Stdio::file(out.get());
  cmd.err = proc::Stdio::file(out.get());
  auto leaving = proc::spawn(cmd);
  // The leaving record reaches carol; she answers at once with a ledger of hers that ann lacks.
  for (;;) {
    auto frame = scripted->read();
    auto* st = std::get_if<net::wire::State>(&frame.kind);
    if (st && !team::is_active_member(st->state, ann.public_key())) break;
  }
  team::TeamState hers = *held;
  team::rotate_link(hers, carol);
  scripted->write(net::Wire{net::wire::State{hers}});
  EXPECT_EQ(leaving.wait().code, 0) << slurp(root / "leave.out") << slurp(a.log_path());
  EXPECT_NE(slurp(root / "leave.out").find("Left team crew."), std::string::npos) << slurp(root / "leave.out");
  EXPECT_EQ(slurp(root / "leave.out").find("connection closed"), std::string::npos) << slurp(root / "leave.out");
  EXPECT_EQ(slurp(a.log_path()).find("this machine was removed from the team"), std::string::npos)
      << slurp(a.log_path());
  // bob, the other teammate, holds ann as gone.
  EXPECT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(b), ann.public_key()); }))
      << slurp(b.log_path());
  EXPECT_EQ(a.daemon.wait().code, 0);
  EXPECT_EQ(kv(a, "auto_join_off"), "left");
  EXPECT_FALSE(kv(a, "team").has_value());
}

// bob (scripted, with b1's key) sends carol one state frame holding his removal of ann, the founder, and
// none of the records ann signed. Carol keeps every machine she held; only ann, whom bob's record names,
// is out.
TEST_F(TeamNet, AFrameLackingRecordsTakesOutOnlyWhomItsRemovalNames) {
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto ann = key_of(a).public_key();
  const auto bob = key_of(b);
  const auto carol = key_of(c).public_key();
  const team::TeamState held = ledger_of(c);
  team::TeamState forged = held;
  std::erase_if(forged.admissions, [&](const auto& e) { return e.second.by == ann && e.second.body.endpoint != ann; });
  std::erase_if(forged.members, [&](const auto& e) { return e.second.by == ann; });
  forged.invites.clear();
  forged.link.reset();
  team::put_member(forged, bob, ann, "ann", "a1", false);
  {
    auto scripted = scripted_taken(bob, key_of(c));
    scripted->write(net::Wire{net::wire::State{forged}});
    ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(c), ann); }))
        << slurp(c.log_path());
  }
  const team::TeamState after = ledger_of(c);
  EXPECT_EQ(after.admissions, held.admissions);
  for (const auto& e : {bob.public_key(), carol}) EXPECT_TRUE(team::is_active_member(after, e));
  EXPECT_EQ(slurp(c.log_path()).find("this machine was removed from the team"), std::string::npos);
  auto shown = zn(c, {"team", "--json"});
  ASSERT_EQ(shown.exit.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"bob\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"carol\""), std::string::npos) << shown.out;
  // ann hears of her removal from carol and leaves the team.
  EXPECT_TRUE(logged(a, "this machine was removed from the team")) << slurp(a.log_path());
}

// bob removes carol while ann is with him, and carol, alone, removes bob; then all three meet. One
// removal stands everywhere (the senior machine's): ann and whichever of the two stays hold one ledger
// byte for byte, and the other finds itself removed.
TEST_F(TeamNet, TwoMembersWhoRemovedEachOtherWhileApartEndOnOneLedger) {
  ASSERT_NO_FATAL_FAILURE(three_in_team());
  const auto bob = key_of(b).public_key(), carol = key_of(c).public_key();
  both_up();
  ASSERT_EQ(zn(b, {"remove", "carol"}).exit.code, 0);
  ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(a), carol); }))
      << slurp(a.log_path());
  stop(a);
  stop(b);
  start(c);
  ASSERT_TRUE(logged(c, "net: on relay " + relay_url)) << slurp(c.log_path());
  auto removed = zn(c, {"remove", "bob"});
  ASSERT_EQ(removed.exit.code, 0) << removed.err;
  ASSERT_FALSE(team::is_active_member(ledger_of(c), bob));
  start(a);
  start(b);
  Machine* kept = nullptr;
  Machine* out = nullptr;
  ASSERT_TRUE(zn::test::eventually([&] {
    const auto held = ledger_of(a);
    kept = team::is_active_member(held, bob) ? &b : &c;
    out = kept == &b ? &c : &b;
    return team::is_active_member(held, bob) != team::is_active_member(held, carol) &&
           kv(*kept, "team") == kv(a, "team") && !kv(*out, "team");
  })) << slurp(a.log_path()) << "----\n" << slurp(b.log_path()) << "----\n" << slurp(c.log_path());
  EXPECT_NE(slurp(out->log_path()).find("this machine was removed from the team"), std::string::npos);
  EXPECT_EQ(slurp(kept->log_path()).find("this machine was removed from the team"), std::string::npos);
  EXPECT_TRUE(team::is_active_member(ledger_of(*kept), key_of(a).public_key()));
}

// ann removes bob while bob is down; then bob, alone, removes ann. Nobody else is in the team, so only
// the machine each removed can tell it. Both keep reaching the machine they removed: they meet, and
// the two removals settle alike (ann, the founder, is the senior): bob finds himself removed, and ann
// keeps the one ledger.
TEST_F(TeamNet, TwoMachinesThatRemovedEachOtherWithNobodyBetweenMeetAndEndOnOneLedger) {
  const auto ann = key_of(a).public_key(), bob = key_of(b).public_key();
  start(a);
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  stop(a);
  start(b);
  ASSERT_TRUE(logged(b, "net: on relay " + relay_url)) << slurp(b.log_path());
  auto removed = zn(b, {"remove", "ann"});
  ASSERT_EQ(removed.exit.code, 0) << removed.err;
  ASSERT_FALSE(team::is_active_member(ledger_of(b), ann));
  stop(b);
  const team::TeamState anns = ledger_of(a);
  start(a);
  start(b);
  ASSERT_TRUE(logged(b, "this machine was removed from the team")) << slurp(a.log_path()) << "----\n"
                                                                   << slurp(b.log_path());
  ASSERT_TRUE(zn::test::eventually([&] { return !kv(b, "team"); })) << slurp(b.log_path());
  const team::TeamState kept = ledger_of(a);
  EXPECT_TRUE(team::is_active_member(kept, ann));
  EXPECT_FALSE(team::is_active_member(kept, bob));
  EXPECT_EQ(kept.members, anns.members);
  EXPECT_EQ(slurp(a.log_path()).find("this machine was removed from the team"), std::string::npos);
}

// Each of the things a removed key could make count by dating it 1 ms before its removal.
struct Forgery {
  const char* what;
  // Signs it into bob's copy, dated `at`; `fresh` is a key of bob's own.
  std::function<void(team::TeamState&, const crypto::SigningKey& bob, const crypto::SigningKey& fresh,
                     const team::EndpointId& carol, std::int64_t at)>
      sign;
  // Holds on a ledger that refused it.
  std::function<bool(const team::TeamState&, const team::TeamState& before, const team::EndpointId& fresh,
                     const team::EndpointId& carol)>
      refused;
};

class RemovedKey : public TeamNet, public ::testing::WithParamInterface<Forgery> {};

// ann removes bob while carol is with her. bob's key then dials ann, and then carol, each time with his
// copy holding the forgery dated just before his removal. Each tells him he was removed and turns him
// away; neither takes the forgery, nor hears it from the other.
TEST_P(RemovedKey, RecordsItSignsAfterItsRemovalCountNowhere) {
  const Forgery& forgery = GetParam();
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto bob = key_of(b);
  const auto carol = key_of(c).public_key();
  const auto fresh = crypto::SigningKey::generate();
  team::TeamState bobs = ledger_of(b);
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(c), bob.public_key()); }))
      << slurp(c.log_path());
  const std::int64_t removed_at = ledger_of(a).members.at(team::key_hex(bob.public_key())).body.ts;
  forgery.sign(bobs, bob, fresh, carol, removed_at - 1);
  const team::TeamState before = ledger_of(a);
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    auto scripted = std::make_unique<Scripted>(bob, key_of(*m), relay_url);
    scripted->write(net::Wire{net::wire::Hello{team_id, 1}});
    scripted->write(net::Wire{net::wire::State{bobs}});
    // He hears that he was removed.
    auto frame = scripted->read();
    auto* told = std::get_if<net::wire::State>(&frame.kind);
    ASSERT_NE(told, nullptr);
    EXPECT_FALSE(team::is_active_member(told->state, bob.public_key()));
    ASSERT_TRUE(logged(*m, "is no longer a member: took nothing of its ledger")) << slurp(m->log_path());
  }
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const team::TeamState held = ledger_of(*m);
    EXPECT_TRUE(forgery.refused(held, before, fresh.public_key(), carol));
    EXPECT_TRUE(team::is_active_member(held, carol));
    EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
  }
  EXPECT_EQ(slurp(c.log_path()).find("this machine was removed from the team"), std::string::npos);
  EXPECT_EQ(slurp(a.log_path()).find("the team's relay changed"), std::string::npos);
  EXPECT_EQ(slurp(c.log_path()).find("the team's relay changed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, RemovedKey,
    ::testing::Values(
        Forgery{"a new key admitted",
                [](team::TeamState& t, const crypto::SigningKey& bob, const crypto::SigningKey& fresh,
                   const team::EndpointId&, std::int64_t at) {
                  auto rec = team::sign_member(team::Member{fresh.public_key(), "bob", "b2", true, at}, bob, t.id);
                  t.admissions[team::key_hex(fresh.public_key())] = rec;
                  t.members[team::key_hex(fresh.public_key())] = rec;
                },
                [](const team::TeamState& t, const team::TeamState&, const team::EndpointId& fresh,
                   const team::EndpointId&) {
                  return !team::is_active_member(t, fresh) && !t.admissions.contains(team::key_hex(fresh));
                }},
        Forgery{"a member removed",
                [](team::TeamState& t, const crypto::SigningKey& bob, const crypto::SigningKey&,
                   const team::EndpointId& carol, std::int64_t at) {
                  t.members[team::key_hex(carol)] =
                      team::sign_member(team::Member{carol, "carol", "c1", false, at}, bob, t.id);
                },
                [](const team::TeamState& t, const team::TeamState&, const team::EndpointId&,
                   const team::EndpointId& carol) { return team::is_active_member(t, carol); }},
        Forgery{"the team renamed and moved to a dead relay",
                [](team::TeamState& t, const crypto::SigningKey& bob, const crypto::SigningKey&,
                   const team::EndpointId&, std::int64_t at) {
                  t.meta = team::sign_meta(team::Meta{"taken", "http://127.0.0.1:9/", at}, bob, t.id);
                },
                [](const team::TeamState& t, const team::TeamState& before, const team::EndpointId&,
                   const team::EndpointId&) { return t.meta == before.meta; }}),
    [](const ::testing::TestParamInfo<Forgery>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// ann (the founder) removes bob. bob's key signs a removal of ann dated now, sealed with a list of
// nothing but her removal of him, and offers it with his old admission as his record: scripted, to ann;
// then from his own daemon started on that ledger. It is refused each time, bob's daemon hears that it
// was removed, and ann and carol end on one ledger with bob out.
TEST_F(TeamNet, AMachineTheFounderRemovedCannotPutItselfBackWithASealOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto bob = key_of(b);
  const auto ann = key_of(a).public_key();
  const auto carol = key_of(c).public_key();
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(c), bob.public_key()); }))
      << slurp(c.log_path());
  const team::TeamState anns = ledger_of(a);
  const auto& removal = anns.members.at(team::key_hex(bob.public_key()));
  team::TeamState bobs = anns;
  const auto counter = team::sign_member(
      team::Member{ann, "ann", anns.members.at(team::key_hex(ann)).body.machine, false, removal.body.ts + 1000}, bob,
      anns.id);
  bobs.members[team::key_hex(ann)] = counter;
  bobs.seals[counter.sig] = team::sign_seal(team::Seal{ann, counter.sig, {removal.sig}}, bob, anns.id);
  bobs.members[team::key_hex(bob.public_key())] = anns.admissions.at(team::key_hex(bob.public_key()));
  {
    auto scripted = std::make_unique<Scripted>(bob, key_of(a), relay_url);
    scripted->write(net::Wire{net::wire::Hello{team_id, 1}});
    scripted->write(net::Wire{net::wire::State{bobs}});
    auto frame = scripted->read();
    auto* told = std::get_if<net::wire::State>(&frame.kind);
    ASSERT_NE(told, nullptr);
    EXPECT_FALSE(team::is_active_member(told->state, bob.public_key()));
    ASSERT_TRUE(logged(a, "is no longer a member: taking what settles its removal")) << slurp(a.log_path());
  }
  {
    auto db = store::open_database(b.state() / "network.db", b.state() / "inbox");
    store::kv_put(db, "team", team::team_state_json(bobs));
  }
  // ann, who keeps dialling the machine she removed, tells it and takes what settles its removal.
  start(b);
  ASSERT_TRUE(logged(b, "this machine was removed from the team")) << slurp(b.log_path());
  zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); });
  EXPECT_EQ(kv(a, "team"), kv(c, "team"));
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const team::TeamState held = ledger_of(*m);
    EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
    EXPECT_TRUE(team::is_active_member(held, ann));
    EXPECT_TRUE(team::is_active_member(held, carol));
    EXPECT_EQ(held.members.at(team::key_hex(ann)), anns.members.at(team::key_hex(ann)));
    auto shown = zn(*m, {"team", "--json"});
    ASSERT_EQ(shown.exit.code, 0) << shown.err;
    EXPECT_EQ(shown.out.find("\"bob\""), std::string::npos) << shown.out;
  }
  EXPECT_EQ(slurp(a.log_path()).find("this machine was removed from the team"), std::string::npos);
}

// Whether bob's key is a script or his own daemon started on the forged ledger.
class DepartedKey : public TeamNet, public ::testing::WithParamInterface<bool> {};

// bob leaves while carol is off; ann hears it and goes off. bob's key reaches carol, who never heard of
// the leave, with records dated 1 ms before it: a machine of his let in and the team renamed. carol
// takes them; once ann is back, both drop every one, and carol's log says what the leave set aside.
TEST_P(DepartedKey, WhatItSignsCountsNowhereOnceItsLeaveIsHeard) {
  const bool by_daemon = GetParam();
  ASSERT_NO_FATAL_FAILURE(three_in_team());
  both_up();
  const auto bob = key_of(b);
  const auto ann = key_of(a).public_key();
  auto left = zn(b, {"leave"});
  ASSERT_EQ(left.exit.code, 0) << left.err;
  ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(a), bob.public_key()); }))
      << slurp(a.log_path());
  const std::int64_t at = ledger_of(a).members.at(team::key_hex(bob.public_key())).body.ts - 1;
  stop(a);
  b.daemon.wait();
  start(c);
  ASSERT_TRUE(logged(c, "net: on relay " + relay_url)) << slurp(c.log_path());
  team::TeamState forged = ledger_of(c);
  ASSERT_TRUE(team::is_active_member(forged, bob.public_key()));
  const auto fresh = crypto::SigningKey::generate();
  const auto rec = team::sign_member(team::Member{fresh.public_key(), "eve", "e1", true, at}, bob, forged.id);
  forged.admissions[team::key_hex(fresh.public_key())] = rec;
  forged.members[team::key_hex(fresh.public_key())] = rec;
  forged.meta =
      team::sign_meta(team::Meta{"pwned", forged.meta.body.relay, std::max(at, forged.meta.body.ts + 1)}, bob, forged.id);
  if (by_daemon) {
    {
      auto db = store::open_database(b.state() / "network.db", b.state() / "inbox");
      store::kv_put(db, "team", team::team_state_json(forged));
    }
    start(b);
    ASSERT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(c), fresh.public_key()); }))
        << slurp(b.log_path()) << "----\n" << slurp(c.log_path());
    stop(b);
  } else {
    auto scripted = scripted_taken(bob, key_of(c));
    scripted->write(net::Wire{net::wire::State{forged}});
    ASSERT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(c), fresh.public_key()); }))
        << slurp(c.log_path());
  }
  EXPECT_EQ(ledger_of(c).meta.body.name, "pwned");
  start(a);
  zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); });
  EXPECT_EQ(kv(a, "team"), kv(c, "team")) << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const team::TeamState held = ledger_of(*m);
    EXPECT_FALSE(team::is_active_member(held, fresh.public_key()));
    EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
    EXPECT_TRUE(team::is_active_member(held, ann));
    EXPECT_EQ(held.meta.body.name, "crew");
  }
  EXPECT_TRUE(logged(c, "'s leave sets aside a record letting " + team::key_hex(fresh.public_key()).substr(0, 10)))
      << slurp(c.log_path());
}

INSTANTIATE_TEST_SUITE_P(Ways, DepartedKey, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ItsDaemon" : "Scripted"; });

}  // namespace
