/*
 * Checks how the ipc records turn into JSON values and back: which keys are written and in what
 * order, which are left out when empty, and which defaults or errors come from input that lacks
 * fields. Records are filled by hand or read from JSON text, then compared through two helpers,
 * one listing a value's keys and one giving the message of a thrown zn::Error. Several tests close
 * the loop by reading back what to_value wrote and comparing whole records.
 */
#include <gtest/gtest.h>

#include "ipc/records.hpp"
#include "json/reader.hpp"

using namespace zn::ipc;

namespace {

// Joins the keys in iteration order, so one string comparison checks both which keys are there and
// their order.
std::string keys(const Value& o) {
  std::string out;
  for (auto it = o.begin(); it != o.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

// Catches just zn::Error. Another kind of exception leaves the helper and fails the test, and "(no
// error)" marks a call that returned.
std::string read_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const zn::Error& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(Records, WrittenKeysFollowTheirRules) {
  Inbox in;
  in.text = "t";
  // The empty messages list is still written, while an empty same_account and an unset account
  // leave no key.
  EXPECT_EQ(keys(in.to_value()), "messages,text");
  in.same_account = {"1"};
  in.account = "acct";
  EXPECT_EQ(keys(in.to_value()), "messages,text,same_account,account");

  // HookReply keeps its keys and writes null for unset values; UdpPort drops fixed when unset and
  // fell_back when false.
  EXPECT_EQ(HookReply{}.to_value().dump(), R"({"address":null,"text":null,"ids":[]})");
  EXPECT_EQ((UdpPort{4000, std::nullopt, false}.to_value().dump()), R"({"port":4000})");
  EXPECT_EQ((UdpPort{4001, 4000, true}.to_value().dump()), R"({"port":4001,"fixed":4000,"fell_back":true})");

  TeamInfo t;
  EXPECT_EQ(keys(t.to_value()), "team_id,name,team_name,relay,relay_connected,person,machine,machines,features,messages");
  t.udp = UdpPort{1, std::nullopt, false};
  // "messages,udp" is 12 characters long (8 + 1 + 3), so this holds just when udp comes last,
  // right after messages.
  EXPECT_EQ(keys(t.to_value()).substr(keys(t.to_value()).size() - 12), "messages,udp");

  Directory d;
  EXPECT_EQ(d.to_value().dump(),
            R"({"team":null,"person":"","machine":"","machines":[],"sessions":[],"invite_line":null})");
  d.features = {"hidden", "host-agents", "prune-stale"};
  // features gets a key once it is non-empty, unlike machines and sessions, which the dump above
  // shows as [].
  EXPECT_EQ(keys(d.to_value()), "team,person,machine,machines,sessions,invite_line,features");
  // Written only when set, and read back.
  d.filter = "bob";
  d.removed = "this machine (pc) was removed from the team 'core'";
  EXPECT_EQ(keys(d.to_value()), "team,person,machine,machines,sessions,invite_line,features,filter,removed");
  EXPECT_EQ(read_result<Directory>(d.to_value()), d);
  EXPECT_EQ(AutoJoinResult{}.to_value().dump(), R"({"joined":false,"team":null,"said":""})");
}

// The inbox's value taken by moving is the one taken by copying, and copying leaves the inbox whole.
TEST(Records, InboxValueByMoveEqualsByCopy) {
  Inbox in;
  in.messages = {Value::parse(R"({"id":"01","body":"a\u0001b"})"), Value::parse(R"({"id":"02","body":"\u00e9"})")};
  in.text = "two messages";
  in.same_account = {"01"};
  in.account = "acct";
  const Inbox kept = in;
  // The copying call must run before the moving one, since the inbox's contents cannot be relied
  // on after std::move(in).
  const std::string copied = in.to_value().dump();
  EXPECT_EQ(in, kept);
  EXPECT_EQ(std::move(in).to_value().dump(), copied);
  EXPECT_EQ(copied, R"({"messages":[{"id":"01","body":"a\u0001b"},{"id":"02","body":"é"}],"text":"two messages",)"
                    R"("same_account":["01"],"account":"acct"})");
}

TEST(Records, ReadersApplyDefaultsAndRefuseWhatTheyMust) {
  EXPECT_EQ(read_result<HookReply>(Value::object()), HookReply{});
  auto inbox = read_result<Inbox>(Value::parse(R"({"messages":[],"text":"x","unknown":1})"));
  EXPECT_TRUE(inbox.same_account.empty());
  EXPECT_FALSE(inbox.account);
  EXPECT_EQ(read_error([] { read_result<Inbox>(Value::parse(R"({"messages":[]})")); }), "missing field `text`");
  // 4294967295 is the largest 32-bit count; one more must be refused rather than wrap to 0.
  EXPECT_EQ(read_result<Registered>(Value::parse(R"({"name":"n","address":"a","unread":4294967295})")).unread,
            4294967295u);
  EXPECT_NE(read_error([] { read_result<Registered>(Value::parse(R"({"name":"n","address":"a","unread":4294967296})")); }),
            "(no error)");
  EXPECT_NE(read_error([] { read_result<Registered>(Value(nullptr)); }), "(no error)");

  auto team = read_result<TeamInfo>(Value::parse(R"({"name":"t","person":"p","machine":"m","machines":[]})"));
  EXPECT_EQ(team.team_id, "");
  EXPECT_TRUE(team.features.empty());
  EXPECT_FALSE(team.relay_connected);
  EXPECT_FALSE(team.udp);
  EXPECT_EQ(read_error([] { read_result<TeamInfo>(Value::parse(R"({"machine":"m"})")); }), "missing field `name`");
  EXPECT_EQ(read_error([] { read_result<Directory>(Value::parse(R"({"person":"p","machines":[],"sessions":[]})")); }),
            "missing field `machine`");

  auto m = read_result<MachineInfo>(
      Value::parse(R"({"person":"p","machine":"m","endpoint":"e","is_me":true,"online":false})"));
  EXPECT_FALSE(m.verified);
  EXPECT_FALSE(m.has_proof);
  EXPECT_FALSE(m.reaching);
  // Written only for a machine still being reached: the ten keys otherwise.
  EXPECT_FALSE(m.to_value().contains("reaching"));
  m.reaching = true;
  EXPECT_EQ(read_result<MachineInfo>(m.to_value()), m);
  EXPECT_EQ(read_error([] {
              read_result<MachineInfo>(Value::parse(R"({"person":"p","machine":"m","endpoint":"e","is_me":true})"));
            }),
            "missing field `online`");
}

TEST(Records, ADuplicateKeyIsRefusedInText) {
  // Duplicates only exist in text: the strict reader sees them before any JSON value is built.
  EXPECT_EQ(read_error([] { zn::json::read<Registered>(R"({"name":"a","name":"b","address":"x","unread":0})"); })
                .substr(0, 23),
            "duplicate field `name` ");
}

TEST(Records, SessionEntriesRoundTripAndCheckTheTier) {
  SessionInfo s{"ann/x", "x", "ann", "mac", "codex", "/w", "repo", std::nullopt, "busy", 5, "doing",
                DeliveryTier::Turn, 2, true};
  EXPECT_EQ(read_result<SessionInfo>(s.to_value()), s);
  auto v = s.to_value();
  // "loud" replaces the tier in a value that was read back without error just before, so the
  // refusal comes from the tier alone.
  v["tier"] = "loud";
  EXPECT_NE(read_error([&] { read_result<SessionInfo>(v); }), "(no error)");
}

}  // namespace
