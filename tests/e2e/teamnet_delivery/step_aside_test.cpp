// Mail that the receiving machine turns away again and again steps aside for the mail sent after it.

#include <gtest/gtest.h>

#include "store/database.hpp"
#include "two_machines.hpp"

namespace {

using zn::test::slurp;

class StepAside : public zn::test::TwoMachines {
 protected:
  // Runs `sql` on b1's store beside its daemon.
  void on_b(const std::string& sql) {
    auto db = zn::store::open_database(b.state() / "network.db", b.state() / "inbox");
    db.connection.exec(sql);
  }
};

// b1's store cannot take one message while it takes the rest (a trigger stands in for a disk with room
// for small messages only). The five sent after it wait behind it until it has been turned away for the
// step-aside time (the test's setting: 3 s); then they are stored, in the order they were sent, both
// logs saying that it stepped aside. (Offered again every 16 s, it is stored once it can be: the unit
// cases show that.)
TEST_F(StepAside, MailTheReceiverKeepsTurningAwayStepsAsideAndTheMailAfterItGoesOnInOrder) {
  for (auto* m : {&a, &b}) m->env["ZEPHANOR_NETWORK_TEST_STEP_ASIDE"] = "3";
  both_up();
  receiver = session(b, "night", "bob/night");
  ASSERT_TRUE(knows(a, "bob/night"));
  on_b("CREATE TRIGGER no_room BEFORE INSERT ON messages WHEN NEW.body = 'later 0' BEGIN SELECT RAISE(ABORT, "
       "'database or disk is full'); END");
  auto first = zn(a, {"send", "bob/night", "later 0"});
  ASSERT_EQ(first.exit.code, 0) << first.err;
  EXPECT_NE(first.out.find("can't store it right now"), std::string::npos) << first.out;
  for (int i = 1; i <= 5; ++i) {
    auto sent = zn(a, {"send", "bob/night", "later " + std::to_string(i)});
    ASSERT_EQ(sent.exit.code, 0) << sent.err;
  }
  std::vector<std::string> bodies;
  ASSERT_TRUE(zn::test::eventually([&] { return (bodies = stored(b, "later")).size() >= 5; }))
      << slurp(a.log_path()) << "----\n" << slurp(b.log_path());
  EXPECT_EQ(bodies, (std::vector<std::string>{"later 1", "later 2", "later 3", "later 4", "later 5"}));
  const std::string a1 = short_id_of(a), b1 = short_id_of(b);
  EXPECT_NE(slurp(a.log_path()).find(" for " + b1 + " steps aside: it was turned away again and again for "),
            std::string::npos)
      << slurp(a.log_path());
  EXPECT_NE(slurp(b.log_path()).find(" from " + a1 + " steps aside: turned away again and again for "),
            std::string::npos)
      << slurp(b.log_path());
}

}  // namespace
