// Accepting a message from a teammate's machine: membership, form, cleaning, files, sender,
// approval, policy, rate, then the target session, quotas, loop guard, storing and delivery.
#include <fmt/format.h>

#include "config/folders.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "crypto/ulid.hpp"
#include "daemon/state/log.hpp"
#include "mail/mail.hpp"
#include "mail/deliver.hpp"
#include "mail/resolve.hpp"
#include "mail/state/state.hpp"
#include "mail/notify.hpp"
#include "sessions/sessions.hpp"
#include "teamops/snapshot.hpp"
#include "files/attachment.hpp"
#include "peer/network.hpp"
#include "rt/error.hpp"
#include "store/kv.hpp"
#include "store/messages.hpp"
#include "store/sessions.hpp"
#include "team/sign.hpp"
#include "text/unicode.hpp"
#include "util/time.hpp"

namespace zn::mail {

namespace {

using namespace std::chrono_literals;

constexpr auto kFileWindow = 3600s;
constexpr std::uint64_t kMB = 1'048'576;
constexpr std::size_t kApprovalChars = 2'000;
constexpr std::string_view kUnverified = "\n\n(It came with an approval that didn't verify.)";

bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A refusal of the message itself: the sending machine drops it and does not send it again.
[[noreturn]] void refuse(std::string text) { throw Error(std::move(text), std::string(peer::kRefusedCode)); }

bool approval_holds(const team::Signed<team::Approval>& a, const team::TeamState& ledger,
                    const quic::EndpointId& sender, const std::string& person, const std::string& to) {
  const auto& b = a.body;
  const std::size_t chars = text::scalar_count(b.about) + text::scalar_count(b.asker) +
                            text::scalar_count(b.question) + text::scalar_count(b.request) +
                            text::scalar_count(b.note);
  if (chars > kApprovalChars) return false;
  if (a.by != sender.bytes) return false;
  if (b.approver != person || b.asker != to) return false;
  return team::verify_approval(a, ledger.meta.body.name);
}

}  // namespace

bool is_valid_wire_name(std::string_view text) {
  if (text.empty() || text.size() > 120) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'))
      return false;
  return true;
}

std::optional<std::string> clean_wire_text(std::string_view text, std::string_view punctuation, std::size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      (c != '\0' && punctuation.find(c) != std::string_view::npos);
    if (keep) out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> check_file_quota(MailState& mail, const std::string& person, std::uint64_t incoming,
                                            std::uint64_t kept_total, std::uint64_t kept_from, Instant now) {
  if (kept_total + incoming > 100 * kMB)
    return fmt::format("it keeps {} MB of teammates' files at most and has that many now; it takes these once some "
                       "are read",
                       100);
  if (kept_from + incoming > 25 * kMB)
    return fmt::format("it keeps {} MB of files from {} at most and has that many now; it takes these once some are "
                       "read",
                       25, person);
  trim_window_map(mail.file_hours, now, kFileWindow, [](const auto& e) { return e.first; });
  auto& hour = mail.file_hours[person];
  std::uint64_t sum = 0;
  for (const auto& [at, bytes] : hour) sum += bytes;
  if (sum + incoming > 20 * kMB) {
    if (hour.empty()) mail.file_hours.erase(person);
    return fmt::format("it takes {} MB of files an hour from {} at most", 20, person);
  }
  hour.emplace_back(now, incoming);
  return std::nullopt;
}

namespace {

// Log lines of messages found to step aside, written once the lock is let go.
void log_aside(const peer::StepsAside& aside, const std::string& sender) {
  for (const auto& [id, since] : aside)
    daemon::log(fmt::format(
        "message {} from {} steps aside: turned away again and again for {} s, it holds back the mail sent after "
        "it no more",
        id, sender.substr(0, 10), std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}

// The order and pace of `sender`'s mail (see peer::MailIn); its entry goes once it keeps nothing.
template <typename F>
auto with_mail_in(MailState& mail, const std::string& sender, F f) {
  util::MutexLock lock(mail.rates_mu);
  auto it = mail.mail_in.try_emplace(sender, peer::MailInLimits{.step_aside = mail.step_aside}).first;
  auto out = f(it->second);
  if (it->second.empty(mail.clock())) mail.mail_in.erase(it);
  return out;
}

// After the checks past the pace: a message turned away holds its place; one taken or refused for good
// lets the mail behind it go.
void settle_place(MailState& mail, const std::string& sender, const peer::MailKey& key, bool ordered,
                  bool turned_away) {
  peer::StepsAside aside;
  with_mail_in(mail, sender, [&](peer::MailIn& in) {
    in.settled(key, ordered, turned_away, mail.clock(), aside);
    return 0;
  });
  log_aside(aside, sender);
}

peer::Ack take(const daemon::SharedPtr& sp, const quic::EndpointId& sender, store::Message msg,
               const std::string& person, const std::string& machine, bool hold);
peer::Ack store_and_deliver(const daemon::SharedPtr& sp, const quic::EndpointId& sender, store::Message msg,
                            const std::string& person, const std::string& machine, bool hold);

}  // namespace

peer::Ack accept_from_peer(const daemon::SharedPtr& sp, const quic::EndpointId& sender, store::Message msg) {
  daemon::Shared& s = *sp;
  // Only an admitted member of this machine's team may send here; its record names the sender. (Its record
  // alone is read under the lock: a copy of the whole ledger per message grew with the team.)
  std::optional<team::Member> member;
  {
    daemon::StateLock lock(s);
    const auto& held = s.store->guarded.team;
    if (const auto* rec = held ? team::find_member(*held, sender.bytes) : nullptr) member = rec->body;
  }
  if (!member) refuse("not a team member");
  const std::string person = member->person;
  const std::string machine = member->machine;

  // The message's form: its id and names as a peer must write them; the body is bounded like a local
  // send's (empty or over 64 KB is not a message).
  auto id = crypto::Ulid::parse(msg.id);
  if (!id || id->text() != msg.id || !is_valid_wire_name(msg.from) || !is_valid_wire_name(msg.to) ||
      msg.body.empty() || msg.body.size() > kMaxBody)
    refuse("malformed message");

  // The free texts a peer chose are cut to their allowed characters and lengths before anyone sees them.
  if (msg.from_agent) msg.from_agent = clean_wire_text(*msg.from_agent, "-", 30);
  if (msg.from_repo) msg.from_repo = clean_wire_text(*msg.from_repo, "-_./", 100);
  if (msg.via) msg.via = clean_wire_text(*msg.via, "-_./:*@", 100);
  if (msg.reply_to) msg.reply_to = clean_wire_text(*msg.reply_to, "", 40);

  // Attachments that break the file rules are refused here, before anything is stored.
  try {
    msg.files = files::check_attachments(std::move(msg.files));
  } catch (Error& e) {
    e.set_code(std::string(peer::kRefusedCode));
    throw;
  }

  // Both ends must be sessions (a pop-up for a person aside): an older sender wrote person names only.
  if (!has(msg.from, '/') || (!has(msg.to, '/') && !msg.notify))
    refuse("update zephanor-network (with the Sorvel CLI, `sorvel update`): messages go between agent sessions now");

  // A machine sends only as its own person.
  if (!starts_with(msg.from, person + "/")) refuse(fmt::format("{} cannot send as {}", person, msg.from));

  // An approval that does not hold against the current ledger is dropped, and the body says so.
  if (msg.approval) {
    auto current = teamops::team_snapshot(s);
    if (!current || !approval_holds(*msg.approval, *current, sender, person, msg.to)) {
      msg.approval.reset();
      msg.body += kUnverified;
    }
  }

  // This person's rule for the sending person: refuse, hold for approval, or take.
  const auto& inbound = s.store->config.inbound;
  config::InboundPolicy policy = inbound.default_policy;
  if (auto it = inbound.people.find(person); it != inbound.people.end()) policy = it->second;
  if (policy == config::InboundPolicy::refuse)
    return peer::Ack::refused(fmt::format("{} doesn't accept messages from {}", s.person, person));
  const bool hold = policy == config::InboundPolicy::hold;

  // One machine's mail for sessions is taken in the order it was sent: none sent after one turned away
  // goes first (a pop-up for a person is no mail in that order). At most 60 messages a minute from one
  // machine; beyond that the sender retries later. A copy already stored (a resend whose answer was lost)
  // is answered first: it holds nothing back and does not count.
  const bool mail = has(msg.to, '/');
  const bool ordered = mail && msg.files.empty();
  const std::string from = sender.hex();
  const peer::MailKey key{msg.sent_at, msg.id};
  bool stored = false;
  {
    daemon::StateLock lock(s);
    stored = store::message_exists(s.store->guarded.db, msg.id);
  }
  peer::StepsAside aside;
  const auto verdict = with_mail_in(s.mail, from, [&](peer::MailIn& in) {
    return in.arrived(key, ordered, mail, stored, s.mail.clock(), aside);
  });
  log_aside(aside, from);
  switch (verdict) {
    case peer::MailIn::Verdict::already:
      return peer::Ack::taken("queued", "already delivered");
    case peer::MailIn::Verdict::wait_behind:
      return peer::Ack::retry(
          fmt::format("queued: {} takes the messages sent before this one first; retrying shortly", s.machine));
    case peer::MailIn::Verdict::over_pace:
      return peer::Ack::retry(fmt::format("queued: {} is receiving a lot right now; retrying shortly", s.machine));
    case peer::MailIn::Verdict::take:
      break;
  }

  peer::Ack outcome;
  try {
    outcome = take(sp, sender, std::move(msg), person, machine, hold);
  } catch (const Error& e) {
    // A refusal is final, the sender drops the message; any other failure brings it again.
    settle_place(s.mail, from, key, ordered, e.code() != peer::kRefusedCode);
    throw;
  } catch (...) {
    settle_place(s.mail, from, key, ordered, true);
    throw;
  }
  settle_place(s.mail, from, key, ordered, outcome.kind == peer::Ack::Kind::retry);
  return outcome;
}

namespace {

peer::Ack take(const daemon::SharedPtr& sp, const quic::EndpointId& sender, store::Message msg,
               const std::string& person, const std::string& machine, bool hold) {
  daemon::Shared& s = *sp;
  // A message for a person, not a session, is a pop-up, which only the same person may send.
  if (!has(msg.to, '/')) {
    if (msg.to == s.person && person == s.person) {
      auto shown = mail::notify_user(sp, msg);
      return peer::Ack::taken(shown.notified ? "notified" : "not notified", shown.note);
    }
    refuse("a pop-up without a session is only for your own user");
  }

  // The recipient's person must be this machine's.
  if (msg.to.substr(0, msg.to.find('/')) != s.person) refuse(fmt::format("{} is not on this machine", msg.to));

  // From here on the message is one this machine takes: a failure to look up its session, store it or
  // deliver it is this machine's, and the sender keeps it and sends it again (a copy already stored is
  // then answered "already delivered").
  const std::string msg_id = msg.id;
  try {
    return store_and_deliver(sp, sender, std::move(msg), person, machine, hold);
  } catch (...) {
    const std::string why = current_error_text();
    daemon::log(fmt::format("message {} from {} not taken now, asked for again: {}", msg_id, sender.short_id(), why));
    return peer::Ack::retry(fmt::format("queued: {} can't store it right now ({}); it will be retried", s.machine, why));
  }
}

peer::Ack store_and_deliver(const daemon::SharedPtr& sp, const quic::EndpointId& sender, store::Message msg,
                            const std::string& person, const std::string& machine, bool hold) {
  daemon::Shared& s = *sp;

  // What delivery reads of the session (transcript, PATH, Claude Code's folder), with the state mutex free.
  std::optional<SessionFacts> facts;
  {
    daemon::StateLock lock(s);
    if (auto key = find_session_entry(s, msg.to.substr(msg.to.find('/') + 1))) facts = facts_to_read(s, *key);
  }
  if (facts) read_facts(*facts);

  peer::Ack outcome;
  std::string display;
  {
    // The checks that read the store and the store itself under one hold of the state lock, so that no
    // other message slips in between a check and the insert.
    daemon::StateLock lock(s);
    store::Database& db = s.store->guarded.db;
    sessions::prune_stale_sessions(s, db);
    const std::string name = msg.to.substr(msg.to.find('/') + 1);
    std::optional<std::string> key = find_session_entry(s, name);
    std::optional<store::SessionRow> offline_row;
    if (!key) {
      offline_row = store::session_by_name(db, name);
      if (!offline_row || config::folder_is_off(s.store->config, offline_row->cwd))
        return peer::Ack::refused(fmt::format("no session called {} on {}", msg.to, s.machine));
    }
    // A message already here (a resend after a lost answer) is answered as delivered, not stored twice.
    if (store::message_exists(db, msg.id)) return peer::Ack::taken("queued", "already delivered");
    // The files kept here and those taken from this person in the last hour stay within their limits.
    std::uint64_t incoming = 0;
    for (const auto& f : msg.files) incoming += f.content.size();
    if (incoming > 0) {
      const std::uint64_t total = store::kept_bytes_total(db);
      const std::uint64_t from = store::kept_bytes_from(db, person);
      if (auto refusal = check_file_quota(s.mail, person, incoming, total, from, s.mail.clock()))
        return peer::Ack::retry(
            fmt::format("queued: {} can't take these files now ({}); retrying later", s.machine, *refusal));
    }
    // Two sessions answering each other without end are stopped.
    const std::string from_as_sent = msg.from;
    if (!allow_by_loop_guard(s.mail, msg.from, msg.to, s.mail.clock())) return peer::Ack::refused(std::string(kLoopText));
    // A message sent to a group is taken only from a terminal or from this person's own sessions.
    if (msg.via && !(ends_with(msg.from, "/terminal") || msg.from.substr(0, msg.from.find('/')) == s.person))
      return peer::Ack::refused(fmt::format("refused: agents message one of {}'s sessions, not a group", s.person));
    // The sender as the recipient reads it: with its machine.
    msg.from = recipient_display_address(msg.from, machine);
    display = msg.from;
    // Whether a held message's session was attached by hand: the answer then warns that the message goes
    // if that session is gone for a day.
    bool attached_row = false;
    if (hold) attached_row = is_attached_not_proc(store::session_by_name(db, name));
    // Stored; a fresh, not held message counts as received. One that cannot be stored now comes again,
    // and counts for the loop guard once: when it is stored.
    bool fresh = false;
    try {
      fresh = store::insert_message(db, msg, hold, sender.hex());
    } catch (...) {
      take_back_loop_guard(s.mail, from_as_sent, msg.to);
      throw;
    }
    if (fresh && !hold) {
      try {
        store::bump_count(db, util::now_ms(), true);
      } catch (const std::exception&) {
        // The message is stored; a failure here leaves only today's count one short.
      }
    }
    // The answer: held, queued for a session that is not live, or what delivery to the live one did.
    if (hold) {
      outcome = peer::Ack::taken(
          "held", attached_row
                      ? fmt::format("held until {} approves it; dropped if that session is gone for a day first", s.person)
                      : fmt::format("held until {} approves it", s.person));
    } else if (!key) {
      outcome = peer::Ack::taken("queued", describe_offline_queue(offline_row, util::now_ms()));
    } else {
      auto out = deliver_to_session(sp, *key, {msg}, msg.wake, facts);
      outcome = peer::Ack::taken(out.state, out.note);
    }
  }
  // The notification, with the state mutex free (it reads files and starts a thread).
  if (msg.notify) {
    auto shown = mail::notify_user(sp, msg);
    outcome.note = fmt::format("{}; {}", outcome.note, shown.note);
  }
  // Waiting readers look again, and the sender's entry in the directory is fresh.
  daemon::raise_wakeup(sp);
  if (auto net = daemon::read_network(s)) {
    std::string_view rest = std::string_view(display).substr(display.find('/') + 1);
    peer::touch_peer_entry(*net, sender, std::string(rest.substr(0, rest.find('@'))));
  }
  return outcome;
}

}  // namespace

}  // namespace zn::mail
