/*
 * Carries mail to teammates' machines and turns their answers into the sender's result.
 * queue_for_peer stores a message in the outbox and adds a recipient entry, while
 * notify_own_machines adds notices that it doesn't store. Both keep the entry's index in a
 * PeerSend, and send_to_peers hands these to the network, waits for the acks and corrects entries
 * through that index. Entries must therefore not be removed or reordered between the steps. An
 * entry starts with the text that holds if nothing more is heard.
 */
#include "mail/peers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mail/mail.hpp"
#include "peer/send.hpp"
#include "rt/error.hpp"
#include "store/outbox.hpp"
#include "team/members.hpp"

namespace zn::mail {

namespace {


// Markdown closes a fence at a run at least as long as the opening one, so the fence is one
// backtick longer than the longest run in the content, with a minimum of 3: no backticks give 3, a
// run of 3 gives 4, a run of 5 gives 6.
std::string fence_for(const std::string& content) {
  std::size_t longest = 0, run = 0;
  for (char c : content) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

bool lists(const std::vector<std::string>& v, std::string_view w) { return std::find(v.begin(), v.end(), w) != v.end(); }

// The stored mail record and the peer protocol's message have the same members.
template <typename To, typename From>
To same_message(From from) {
  // Members are moved one by one, so one added to both types must be added here too, or it is lost
  // without an error in both directions.
  To to;
  to.id = std::move(from.id);
  to.from = std::move(from.from);
  to.from_agent = std::move(from.from_agent);
  to.from_repo = std::move(from.from_repo);
  to.to = std::move(from.to);
  to.via = std::move(from.via);
  to.reply_to = std::move(from.reply_to);
  to.body = std::move(from.body);
  to.wake = from.wake;
  to.notify = from.notify;
  to.sent_at = from.sent_at;
  to.approval = std::move(from.approval);
  to.files = std::move(from.files);
  return to;
}

}  // namespace

net::Msg to_peer_msg(store::Message message) { return same_message<net::Msg>(std::move(message)); }

store::Message from_peer_msg(net::Msg message) { return same_message<store::Message>(std::move(message)); }

std::vector<RecipientCandidate> peer_candidates(const team::HeldLedger& ledger,
                                                const std::map<quic::EndpointId, peer::PeerEntry>& peers) {
  std::vector<RecipientCandidate> out;
  for (const auto& [member, id, peer] : peer::member_peers(ledger, peers)) {
    const peer::PeerEntry& entry = *peer;
    auto base = [&](std::string name) {
      RecipientCandidate c;
      c.person = member->body.person;
      c.machine = member->body.machine;
      c.name = std::move(name);
      c.endpoint = id->bytes;
      c.connected = entry.online;
      return c;
    };
    for (const auto& s : entry.presence.sessions) {
      RecipientCandidate c = base(s.name);
      c.repo = s.repo;
      // Sessions last seen on an offline machine are still offered, but not as live. Names that
      // are only known, added below, keep the defaults for `repo` and `live`.
      c.live = entry.online && s.tier != ipc::DeliveryTier::None;
      out.push_back(std::move(c));
    }
    for (const auto& k : entry.presence.known) {
      bool listed = false;
      for (const auto& s : entry.presence.sessions) listed = listed || s.name == k;
      if (!listed) out.push_back(base(k));
    }
  }
  return out;
}

std::string written_out_body(const std::string& body, const std::string& address,
                             const std::vector<files::Attachment>& files) {
  std::string out = fmt::format("{}\n\n({} runs an older zephanor-network that can't take files, so they are written "
                                "out below.)",
                                body, address);
  for (const auto& f : files) {
    const std::string fence = fence_for(f.content);
    out += "\n\n" + f.name + ":\n" + fence + "\n" + f.content;
    // The closing fence must start its own line, so a missing last newline is added; empty content
    // already follows one.
    if (!f.content.empty() && f.content.back() != '\n') out += "\n";
    out += fence;
  }
  return out;
}

void queue_for_peer(store::Database& db, const SendTarget& target, store::Message m, const net::Presence* presence,
                    ipc::SendResult& result, std::vector<PeerSend>& sends) {
  const std::string display = recipient_display_address(target.address, target.machine);
  // An unknown presence counts as not taking files. The limit applies to the written-out body: a
  // body of 60,000 bytes with a file of 10,000 exceeds 65,536 and is refused before anything is
  // stored.
  if (!m.files.empty() && !(presence && lists(presence->features, "files"))) {
    std::string body = written_out_body(m.body, target.address, m.files);
    if (body.size() > kMaxBody) {
      result.recipients.push_back(
          {display, "refused", fmt::format("{} needs to update zephanor-network to receive files", target.address)});
      return;
    }
    m.body = std::move(body);
    m.files.clear();
  }
  const quic::EndpointId endpoint{target.endpoint};
  // Stored before the entry is added, so a write that throws leaves no entry saying "queued".
  store::outbox_put(db, m.id, endpoint.hex(), store::serialize_message(m), m.sent_at);
  const std::size_t index = result.recipients.size();
  result.recipients.push_back(
      {display, "queued", fmt::format("queued: not connected to {} right now; it goes out as soon as it is", display)});
  sends.push_back(PeerSend{display, index, endpoint, target.connected, std::move(m)});
}

void notify_own_machines(const team::HeldLedger& ledger, const store::Message& message, const std::string& to,
                         const std::map<quic::EndpointId, peer::PeerEntry>& peers, ipc::SendResult& result,
                         std::vector<PeerSend>& sends) {
  auto cursor = ledger->members.cbegin();
  while (const auto* m = team::next_active_member(cursor, ledger->members.cend(), ledger.active_set())) {
    if (m->body.person != to) continue;
    auto it = peers.find(quic::EndpointId{m->body.endpoint});
    if (it == peers.end()) continue;
    const std::string& machine = m->body.machine;
    const std::size_t index = result.recipients.size();
    if (it->second.online) {
      result.recipients.push_back({fmt::format("{}@{}", to, machine), "not notified", fmt::format("no answer from {}", machine)});
      // The last argument marks a notice, which is tried only now, while the machine reads online.
      sends.push_back(PeerSend{machine, index, it->first, true, message, true});
    } else {
      result.recipients.push_back({fmt::format("{}@{}", to, machine), "not notified", fmt::format("{} is offline", machine)});
    }
  }
}

std::vector<QueuedPeerSend> queue_to_peers(peer::TeamNetwork& network, std::vector<PeerSend> sends,
                                           ipc::SendResult& result) {
  std::vector<QueuedPeerSend> queued;
  for (auto& p : sends) {
    // Mail without files goes in the order of the machine's mail: behind what was queued for it before,
    // and now only when its connection answers (a machine that read offline may answer again: the mail
    // goes then, before anything newer). Mail with files and notices go only to a machine that reads
    // online (see peer/outbox.hpp).
    const bool in_order = !p.notice && p.message.files.empty();
    if (!p.connected && !in_order) continue;
    auto q = peer::queue_message_to_peer(to_peer_msg(std::move(p.message)), network, p.endpoint, !p.notice);
    // Mail behind older mail isn't awaited, so its entry gets its final text for this call here.
    if (q.behind && p.index < result.recipients.size()) {
      result.recipients[p.index].state = "retry";
      result.recipients[p.index].note =
          fmt::format("queued: earlier mail to {} goes first; this one follows it", p.display);
      continue;
    }
    if (!p.connected) {
      // Not awaited: it said "queued", which stays true whether it goes now or later.
      if (q.slot) peer::forget_answer(network, q);
      continue;
    }
    queued.push_back(QueuedPeerSend{p.display, p.index, p.notice, std::move(q)});
  }
  return queued;
}

// `network` is held by value and so lasts through the waits; `result` is a reference that the
// caller must keep alive until the coroutine ends.
asio::awaitable<void> await_peers(std::shared_ptr<peer::TeamNetwork> network, std::vector<QueuedPeerSend> queued,
                                  ipc::SendResult& result) {
  // One wait for all: they went out together.
  const auto deadline = peer::Clock::now() + network->ack_wait;
  for (auto& q : queued) {
    const std::optional<peer::Ack> ack = co_await peer::await_answer(network, std::move(q.queued), deadline);
    if (q.index >= result.recipients.size()) continue;
    ipc::Recipient& rec = result.recipients[q.index];
    // Without an ack the state stays as it was, "queued" or "not notified", and only the note
    // changes.
    if (!ack) {
      rec.note = q.notice ? fmt::format("no answer from {}", q.display)
                          : fmt::format("queued: no answer from {} yet; it will be retried", q.display);
    } else if (ack->kind == peer::Ack::Kind::retry && q.notice) {
      rec.note = fmt::format("{} is busy", q.display);
    } else {
      // Mail takes over the peer's state and note even for a retry answer; a notice answered that
      // way keeps "not notified" above.
      rec.state = ack->state;
      rec.note = ack->note;
    }
  }
}

asio::awaitable<void> send_to_peers(std::shared_ptr<peer::TeamNetwork> network, std::vector<PeerSend> sends,
                                    ipc::SendResult& result) {
  // `network` is copied, not moved, because the other argument dereferences it and the order in
  // which arguments are evaluated is unspecified. All sends are queued before the first wait
  // begins.
  co_await await_peers(network, queue_to_peers(*network, std::move(sends), result), result);
}

}  // namespace zn::mail
