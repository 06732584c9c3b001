#include "fake_host.hpp"

#include "peer/outbox.hpp"

#include "peer/connection.hpp"
#include "team/members.hpp"
#include "wait.hpp"

namespace zn::peer::testing {

bool FakeHost::is_member(const quic::EndpointId& peer) {
  // Without a ledger nobody is a member, and all_out overrides what the ledger says.
  return !all_out && ledger && team::is_active_member(*ledger, peer.bytes);
}

void PeerNet::SetUp() {
  runtime = std::make_unique<rt::Runtime>(2, 2);
  host = std::make_shared<FakeHost>(a);
  auto ledger = team::testing::founded(f);
  team::testing::admit(ledger, f, a, "ann", "a1");
  team::testing::admit(ledger, f, b, "bob", "b1");
  team::testing::admit(ledger, f, c, "cid", "c1");
  host->ledger = ledger;
  net = std::make_shared<TeamNetwork>();
  net->store = host;
  net->own_id = id_of(a);
  net->executor = runtime->executor();
  // Both clocks read the fixture's fields on each call, so a test moves time by changing now or
  // wall.
  net->clock = [this] { return now; };
  net->now_ms = [this] { return wall; };
  net->ack_wait = zn::test::kHangGuard;  // a starved machine's ack still comes in time
  // A weak reference, so the host does not keep the network alive.
  host->running = net;
}

std::pair<std::shared_ptr<FakeLink>, rt::Receiver<net::Wire>> PeerNet::connect(const quic::EndpointId& peer) {
  auto link = std::make_shared<FakeLink>();
  auto [tx, rx] = rt::channel<net::Wire>(runtime->executor());
  const std::uint64_t serial = net->next_serial++;
  open_and_take(*net, peer, ConnEntry{link, tx, now, serial, peer});
  // As the opening does: the pair's mail goes from its head on the connection taken.
  mail_taken(*net, peer, serial, host->outbox_items(peer));
  return {link, std::move(rx)};
}

void open_and_take(TeamNetwork& net, const quic::EndpointId& peer, ConnEntry entry, bool dialed) {
  // Copied first because entry is moved from in the next call.
  const std::uint64_t serial = entry.serial;
  pair_opened(net, peer, std::move(entry), dialed);
  pair_hello(net, peer, serial);
  util::MutexLock lock(net.conns_mu);
  EXPECT_EQ(net.conns.at(peer).serial, serial);
}

}  // namespace zn::peer::testing
