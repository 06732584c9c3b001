// The op `send`: checks, the sender, recipients, and for each local recipient storing and delivery.
#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "daemon/state/log.hpp"
#include "ipc/protocol.hpp"
#include "mail/mail.hpp"
#include "mail/deliver.hpp"
#include "mail/peers.hpp"
#include "mail/resolve.hpp"
#include "mail/state/state.hpp"
#include "mail/notify.hpp"
#include "sessions/sessions.hpp"
#include "teamops/removal.hpp"
#include "crypto/ulid.hpp"
#include "files/attachment.hpp"
#include "json/reader.hpp"
#include "render/program.hpp"
#include "rt/async_mutex.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "store/kv.hpp"
#include "store/messages.hpp"
#include "text/unicode.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zn::mail {

namespace {


void count_sent_and_received(store::Database& db, std::int64_t at) {
  try {
    store::bump_count(db, at, false);
    store::bump_count(db, at, true);
  } catch (const std::exception&) {
    // a lost count is not worth failing a send over
  }
}

constexpr std::string_view kStoredBeforeRestartNote =
    "queued: stored before the daemon restarted; it reaches the session like any waiting message";

// Tests only: a daemon whose setting names a file that exists removes it and dies right after storing
// a send, before answering (what a crash or a kill -9 there does).
void die_here_when_asked() {
  if (auto flag = util::env_var("TEST_DIE_AFTER_STORE"); flag && ::unlink(flag->c_str()) == 0) ::raise(SIGKILL);
}

// What a named send stored is kept this long, by the time in its name: the client repeats a send
// once, right after its daemon restarted.
constexpr std::int64_t kKeptSendMs = 600'000;

std::string kept_send_key(std::string_view send_id) { return "send:" + std::string(send_id); }

// Drops the kept answers of sends named before the window (names sort by their time).
void forget_old_sends(store::Database& db, std::int64_t now) {
  std::array<std::uint8_t, 16> first{};
  const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(now - kKeptSendMs, 0));
  for (int i = 0; i < 6; ++i) first[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(from >> (40 - 8 * i));
  auto st = db.connection.prepare("DELETE FROM kv WHERE key >= 'send:' AND key < ?1");
  st.bind(1, kept_send_key(crypto::Ulid::from_bytes(first).text()));
  st.step();
}

// The answer kept with a named send's messages, as the daemon would have given it had it answered right
// after storing them: local copies waiting are "queued" for their session.
std::string kept_answer(ipc::SendResult result) {
  for (auto& r : result.recipients)
    if (r.state.empty()) {
      r.state = "queued";
      r.note = std::string(kStoredBeforeRestartNote);
    }
  return result.to_value().dump();
}

// A send's request as checked before anything is locked: its text and its files; its time is taken
// under the state lock, as it is stored (send_time).
struct CheckedSend {
  std::string body;
  std::string to;
  std::vector<files::Attachment> attachments;
  std::int64_t sent_at = 0;
};

CheckedSend check_request(ipc::req::Send& request) {
  CheckedSend out;
  out.body = std::string(text::trim_white_space(request.body));
  out.to = std::string(text::trim_white_space(request.to));
  if (out.body.empty()) throw Error("empty message");
  if (request.notify && is_group_address(out.to)) throw Error("notify is for one session or one person, not a group");
  if (out.body.size() > kMaxBody)
    throw Error(fmt::format("message is {} KB; the limit is {} KB (send a small text file with `files`, or a link)",
                            (out.body.size() + 1023) / 1024, kMaxBody / 1024));
  for (auto& f : request.files)
    out.attachments.push_back(files::Attachment{std::move(f.name), std::move(f.content), {}});
  out.attachments = files::check_attachments(std::move(out.attachments));
  if (request.send_id && !crypto::Ulid::parse(*request.send_id))
    throw Error(fmt::format("a send is named by a ULID, not \"{}\"", util::one_line(*request.send_id, 40)));
  return out;
}

// A send's time, taken as it is stored: never before the last send's, so that one machine's mail in the
// order of its sends is also its order by (sent_at, id), which its outbox and every receiver keep.
std::int64_t send_time(MailState& mail) REQUIRES(util::state_mutex) {
  mail.last_sent_at = std::max(mail.last_sent_at, util::now_ms());
  return mail.last_sent_at;
}

// A copy's id: after the last one made here (in its millisecond, or one the clock went back to).
std::string next_id(MailState& mail, std::int64_t sent_at) REQUIRES(util::state_mutex) {
  const crypto::Ulid id =
      crypto::Ulid::generate_after(crypto::Ulid::from_bytes(mail.last_id), static_cast<std::uint64_t>(sent_at));
  mail.last_id = id.bytes();
  return id.text();
}

// The live session a send comes from: named by its key, its full name or its name.
struct SendingSession {
  std::string key;
  std::string from;  // person/name
  std::string agent;
  std::optional<std::string> repo;
};

SendingSession find_sender(daemon::Shared& s, store::Database& db, const std::string& named) REQUIRES(util::state_mutex) {
  std::optional<std::string> key;
  if (s.live_sessions.count(named)) {
    key = named;
  } else {
    for (const auto& [k, ls] : s.live_sessions)
      if (s.person + "/" + ls.name == named || ls.name == named) {
        key = k;
        break;
      }
  }
  if (!key) throw Error(std::string(kNotRegistered), std::string(ipc::kNotRegistered));
  const daemon::LiveSession& sender = s.live_sessions.at(*key);
  SendingSession out{*key, s.person + "/" + sender.name, sender.agent, sender.repo};
  sessions::mark_attached(s, db, *key);
  return out;
}

// One copy of the send, for one recipient.
store::Message new_message(MailState& mail, const CheckedSend& send, const SendingSession& sender,
                           const ipc::req::Send& request, const std::optional<team::Signed<team::Approval>>& approval,
                           std::string recipient) REQUIRES(util::state_mutex) {
  store::Message m;
  m.id = next_id(mail, send.sent_at);
  m.from = sender.from;
  m.from_agent = sender.agent;
  m.from_repo = sender.repo;
  m.to = std::move(recipient);
  m.reply_to = request.reply_to;
  m.body = send.body;
  m.wake = request.wake;
  m.notify = request.notify;
  m.sent_at = send.sent_at;
  m.approval = approval;
  return m;
}

// A local copy stored, for delivery once its commit landed.
struct StoredCopy {
  store::Message message;
  std::size_t recipient;           // its place in the result's recipients
  std::optional<std::string> key;  // live session; none: known only from its row
};

// Stores every local copy, with the day's counts and a named send's kept answer, in one transaction:
// one commit (one sync to disk) for the whole send; remote copies go to the peers' outbox. What was
// stored before a failure stays stored and is delivered all the same; a commit that fails leaves nothing
// stored, so nothing is delivered. The failure is returned for the caller to throw after delivery.
std::vector<StoredCopy> store_copies(daemon::Shared& s, const CheckedSend& send, const SendingSession& sender,
                                     const ipc::req::Send& request,
                                     const std::optional<team::Signed<team::Approval>>& approval,
                                     const std::vector<SendTarget>& targets,
                                     const std::map<quic::EndpointId, peer::PeerEntry>& peers, ipc::SendResult& result,
                                     std::vector<PeerSend>& peer_sends, std::exception_ptr& error)
    REQUIRES(util::state_mutex) {
  store::Database& db = s.store->guarded.db;
  MailState& mail = s.mail;
  const bool group = is_group_address(send.to);
  std::vector<StoredCopy> stored;
  const store::BatchOutcome batch = store::run_batch(db.connection, "send", [&]() REQUIRES(util::state_mutex) {
    for (const auto& target : targets) {
      store::Message m = new_message(mail, send, sender, request, approval, target.address);
      if (group) m.via = send.to;
      m.files = send.attachments;
      result.ids.push_back(m.id);
      if (target.remote) {
        // The receiving machine's loop guard counts the pair's messages by the same rule: the sends that
        // guard would refuse are refused now, with its words, not told "queued" and dropped later. This
        // machine's own sends to that machine's session are counted, apart from a session of the same
        // address here.
        const quic::EndpointId machine{target.endpoint};
        if (!allow_by_loop_guard(mail, sender.from, target.address + "@" + machine.hex(), mail.clock())) {
          result.recipients.push_back(
              {recipient_display_address(target.address, target.machine), "refused", std::string(kLoopText)});
          continue;
        }
        auto it = peers.find(machine);
        const net::Presence* presence = it == peers.end() ? nullptr : &it->second.presence;
        queue_for_peer(db, target, std::move(m), presence, result, peer_sends);
        continue;
      }
      ipc::Recipient r{target.address, "", ""};
      if (!allow_by_loop_guard(mail, sender.from, target.address, mail.clock())) {
        r.state = "refused";
        r.note = std::string(kLoopText);
        result.recipients.push_back(std::move(r));
        continue;
      }
      if (!target.key) {
        const std::string name = target.address.substr(target.address.find('/') + 1);
        r.state = "queued";
        r.note = describe_offline_queue(store::session_by_name(db, name), util::now_ms());
      }
      store::insert_message(db, m, false, std::nullopt);
      count_sent_and_received(db, send.sent_at);
      stored.push_back(StoredCopy{std::move(m), result.recipients.size(), target.key});
      result.recipients.push_back(std::move(r));
    }
    // In the same commit as the messages: a repeat finds them all, or finds none and sends anew.
    if (request.send_id) {
      forget_old_sends(db, util::now_ms());
      store::kv_put(db, kept_send_key(*request.send_id), kept_answer(result));
    }
  });
  error = batch.error;
  if (!batch.landed) return {};
  die_here_when_asked();
  return stored;
}

// What delivery leaves for after the state lock: pop-ups and Claude Code transcript checks.
struct AfterDelivery {
  std::vector<std::pair<std::size_t, std::string>> hold_checks;         // recipient, Claude Code session
  std::vector<std::pair<std::size_t, const store::Message*>> pop_ups;  // recipient, message
};

AfterDelivery deliver_copies(const daemon::SharedPtr& sp, std::vector<StoredCopy>& stored, const ipc::req::Send& request,
                             std::map<std::string, std::optional<SessionFacts>>& facts, ipc::SendResult& result)
    REQUIRES(util::state_mutex) {
  AfterDelivery after;
  for (auto& [m, at, key] : stored) {
    ipc::Recipient& r = result.recipients[at];
    if (key) {
      DeliveryOutcome out = deliver_to_session(sp, *key, {m}, request.wake, facts[*key]);
      r.state = out.state;
      r.note = out.note;
      if (out.hold_check) after.hold_checks.emplace_back(at, std::move(*out.hold_check));
    }
    if (request.notify) after.pop_ups.emplace_back(at, &m);
  }
  return after;
}

// Pop-ups read files and start threads, and the transcript scan reads up to 2 MiB: with the lock free.
void finish_delivery(const daemon::SharedPtr& sp, const AfterDelivery& after, ipc::SendResult& result)
    EXCLUDES(util::state_mutex) {
  for (const auto& [at, m] : after.pop_ups) {
    const auto shown = mail::notify_user(sp, *m);
    result.recipients[at].note = fmt::format("{}; {}", result.recipients[at].note, shown.note);
  }
  for (const auto& [at, session_id] : after.hold_checks)
    if (claude_holds_pushed_text(session_id)) result.recipients[at].note.replace(0, kPushedNote.size(), kHeldByClaudeNote);
}

}  // namespace

asio::awaitable<ipc::SendResult> handle_send(daemon::SharedPtr sp, ipc::req::Send request,
                                             std::optional<team::Signed<team::Approval>> approval) {
  daemon::Shared& s = *sp;
  CheckedSend send = check_request(request);
  const std::string program = render::program_command().text();
  // The peers as the running network knows them, read before the state lock is taken.
  std::shared_ptr<peer::TeamNetwork> network = daemon::read_network(s);
  std::map<quic::EndpointId, peer::PeerEntry> peers;
  if (network) peers = peer::snapshot_peers(*network);
  std::vector<PeerSend> peer_sends;
  ipc::SendResult result;
  // Declared before the state lock, so that an error lets the state lock go before this one.
  rt::AsyncMutex::Guard in_order;

  daemon::StateLock lock(s);
  store::Database& db = s.store->guarded.db;
  // A named send that is here already (its daemon died before answering) is answered, not sent again.
  if (request.send_id)
    if (auto kept = store::kv_get(db, kept_send_key(*request.send_id))) {
      lock.unlock();
      co_return json::read<ipc::SendResult>(*kept);
    }
  sessions::prune_stale_sessions(s, db);
  const SendingSession sender = find_sender(s, db, request.from);
  if (is_group_address(send.to) && !sender.from.ends_with("/terminal"))
    throw Error("agents message one session, not a group: pick it with list_team, or ask your user");

  // A person notified: a pop-up on this machine and on their other machines, nothing stored here.
  if (request.notify && send.to == s.person) {
    if (!send.attachments.empty())
      throw Error(fmt::format("files go to a session: send them to one of {}'s sessions", send.to));
    send.sent_at = send_time(s.mail);
    store::Message m = new_message(s.mail, send, sender, request, approval, send.to);
    m.wake = false;
    m.notify = true;
    const std::size_t at = result.recipients.size();
    result.recipients.push_back({fmt::format("{}@{}", send.to, s.machine), "", ""});
    if (s.store->guarded.team) notify_own_machines(s.store->guarded.team, m, send.to, peers, result, peer_sends);
    lock.unlock();
    // The pop-up reads files and starts a thread: with the state mutex free.
    const auto shown = mail::notify_user(sp, m);
    result.recipients[at].state = shown.notified ? "notified" : "not notified";
    result.recipients[at].note = shown.note;
    daemon::raise_wakeup(sp);
    if (network) co_await send_to_peers(network, std::move(peer_sends), result);
    co_return result;
  }

  ResolveContext ctx{s.person, people_list(s), program, sender.key, std::nullopt};
  if (!s.store->guarded.team)
    if (auto removal = teamops::saved_removal(s)) ctx.removed = teamops::removal_text(*removal);
  std::vector<RecipientCandidate> candidates = local_candidates(s);
  if (s.store->guarded.team) {
    auto remote = peer_candidates(s.store->guarded.team, peers);
    candidates.insert(candidates.end(), remote.begin(), remote.end());
  }
  const std::vector<SendTarget> targets = resolve_targets(std::move(candidates), send.to, ctx);

  // What delivery reads of the local recipients (transcript, PATH, Claude Code's folder) is read with
  // the state mutex free, before anything is stored; the routes are decided under it.
  std::map<std::string, std::optional<SessionFacts>> facts;  // by session key
  for (const auto& target : targets)
    if (!target.remote && target.key && !facts.count(*target.key)) facts[*target.key] = facts_to_read(s, *target.key);
  lock.unlock();
  // On a thread for blocking work, so that the runtime's threads answer others meanwhile.
  facts = co_await rt::spawn_blocking([facts = std::move(facts)]() mutable {
    for (auto& [key, f] : facts)
      if (f) read_facts(*f);
    return std::move(facts);
  });
  // Mail for other machines is stored and its frames queued one send at a time: frames queued after
  // the state lock is let go would otherwise leave in another order than their commits.
  if (network && std::any_of(targets.begin(), targets.end(), [](const SendTarget& t) { return t.remote; }))
    in_order = co_await network->send_order.lock();
  lock.lock();

  // Only stored mail is handed to delivery, after its commit.
  send.sent_at = send_time(s.mail);
  std::exception_ptr error;
  std::vector<StoredCopy> stored =
      store_copies(s, send, sender, request, approval, targets, peers, result, peer_sends, error);
  const AfterDelivery after = deliver_copies(sp, stored, request, facts, result);
  lock.unlock();
  std::vector<QueuedPeerSend> queued;
  if (network && !error) queued = queue_to_peers(*network, std::move(peer_sends), result);
  in_order.unlock();
  finish_delivery(sp, after, result);
  if (!error || !stored.empty()) daemon::raise_wakeup(sp);
  if (error) std::rethrow_exception(error);
  if (network) co_await await_peers(network, std::move(queued), result);
  co_return result;
}

asio::awaitable<ipc::Value> op_send(daemon::SharedPtr s, ipc::req::Send r) {
  co_return (co_await handle_send(s, std::move(r))).to_value();
}

}  // namespace zn::mail
