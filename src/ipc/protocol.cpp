/*
 * Turns requests, replies and mail events into JSON text, one line for each, with no line feed at
 * the end. write_request puts `id` and `op` into an object and then visits the variant with
 * Members, which adds the op's own members to that same object. Text leaves through dump, except
 * that a successful reply is put together by hand around its dumped result. The JSON type keeps
 * insertion order, so the order of the assignments is the order on the wire.
 */
#include "ipc/protocol.hpp"
#include "ipc/value_build.hpp"

namespace zn::ipc {

// A word's position is its op number: op_word looks it up by the variant's index, and the reader
// switches on the same position. "send" stands at 5, as req::Send does in Request and `case 5` in
// read_members, so a new op needs the same place in all three. One word too many fails to compile,
// but one too few leaves an empty word at the end.
const std::array<std::string_view, kOpCount> kOpWords = {
    "register", "set_status", "wiring",  "prune_stale", "who",         "send",      "inbox",
    "unread",   "ask",        "stop_waiting", "delivered", "push_failed", "hook",   "attach",
    "create_team", "join",    "auto_join", "proof",     "invite",      "team",      "link",
    "remove",   "leave",      "set_relay", "held",      "settle",      "shutdown",  "hello"};

namespace {


using build::opt;
using build::texts;

// Indent -1 keeps the text on one line, and a line feed inside a string comes out escaped, so it
// cannot split the message. Strict handling throws on text that is not UTF-8, which callers get as
// Error instead of the library's own type.
std::string dump(const Value& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

Value session_value(const SessionReg& s) {
  Value o = Value::object();
  o["key"] = s.key;
  o["agent"] = s.agent;
  o["cwd"] = s.cwd;
  o["agent_session_id"] = opt(s.agent_session_id);
  o["pid"] = opt(s.pid);
  o["tier"] = std::string(tier_word(s.tier));
  o["name"] = opt(s.name);
  // Left out when false, which is also what the reader takes a missing `hidden` to be.
  if (s.hidden) o["hidden"] = true;
  return o;
}

// Writes the op's members into `o`, in table order.
struct Members {
  Value& o;
  void operator()(const req::Register& r) { o["session"] = session_value(r.session); }
  void operator()(const req::SetStatus& r) {
    o["key"] = r.key;
    o["doing"] = opt(r.doing);
    o["name"] = opt(r.name);
  }
  void operator()(const req::Wiring& r) {
    o["codex_home"] = opt(r.codex_home);
    o["gemini_home"] = opt(r.gemini_home);
    o["cwd"] = opt(r.cwd);
  }
  void operator()(const req::PruneStale& r) {
    o["codex_home"] = opt(r.codex_home);
    o["gemini_home"] = opt(r.gemini_home);
  }
  void operator()(const req::Who& r) {
    o["me"] = opt(r.me);
    o["filter"] = opt(r.filter);
    o["all"] = r.all;
  }
  void operator()(const req::Send& r) {
    o["from"] = r.from;
    o["to"] = r.to;
    o["body"] = r.body;
    o["reply_to"] = opt(r.reply_to);
    o["wake"] = r.wake;
    o["notify"] = r.notify;
    Value files = Value::array();
    for (const auto& f : r.files) {
      Value a = Value::object();
      a["name"] = f.name;
      a["content"] = f.content;
      if (f.path) a["path"] = *f.path;
      files.push_back(std::move(a));
    }
    o["files"] = std::move(files);
    if (r.send_id) o["send_id"] = *r.send_id;
  }
  void operator()(const req::Inbox& r) {
    o["key"] = r.key;
    o["wait_secs"] = r.wait_secs;
    o["peek"] = r.peek;
  }
  void operator()(const req::Unread& r) { o["key"] = r.key; }
  void operator()(const req::Ask& r) {
    o["key"] = r.key;
    o["question"] = r.question;
    o["about"] = opt(r.about);
  }
  void operator()(const req::StopWaiting& r) { o["key"] = r.key; }
  void operator()(const req::Delivered& r) {
    o["key"] = r.key;
    o["ids"] = texts(r.ids);
  }
  void operator()(const req::PushFailed& r) {
    o["key"] = r.key;
    o["ids"] = texts(r.ids);
  }
  void operator()(const req::Hook& r) {
    o["agent"] = r.agent;
    o["event"] = r.event;
    o["session_id"] = r.session_id;
    o["cwd"] = opt(r.cwd);
    o["pid"] = opt(r.pid);
    o["mail"] = r.mail;
    o["transcript"] = opt(r.transcript);
    o["doing"] = opt(r.doing);
    o["keep"] = r.keep;
    o["name"] = opt(r.name);
    if (!r.dirs.empty()) o["dirs"] = texts(r.dirs);
  }
  void operator()(const req::Attach& r) {
    o["agent"] = r.agent;
    o["cwd"] = r.cwd;
    if (r.pid) o["pid"] = *r.pid;
  }
  void operator()(const req::CreateTeam& r) {
    o["name"] = r.name;
    o["person"] = r.person;
    o["relay"] = opt(r.relay);
    o["proof"] = opt(r.proof);
  }
  void operator()(const req::Join& r) {
    o["ticket"] = r.ticket;
    o["person"] = r.person;
    o["proof"] = opt(r.proof);
    if (r.invited_person) o["invited_person"] = true;
  }
  void operator()(const req::AutoJoin& r) {
    o["links"] = texts(r.links);
    o["proof"] = r.proof;
  }
  void operator()(const req::Proof& r) { o["jws"] = r.jws; }
  void operator()(const req::Invite& r) {
    o["me"] = r.me;
    o["hours"] = r.hours;
  }
  // std::visit needs an overload for each alternative, so an op without members still has one that
  // adds nothing.
  void operator()(const req::Team&) {}
  // `new` is a C++ keyword, so the field cannot carry the wire name.
  void operator()(const req::Link& r) { o["new"] = r.new_link; }
  void operator()(const req::Remove& r) { o["who"] = r.who; }
  void operator()(const req::Leave& r) { o["force"] = r.force; }
  void operator()(const req::SetRelay& r) { o["url"] = opt(r.url); }
  void operator()(const req::Held&) {}
  void operator()(const req::Settle& r) {
    o["ids"] = texts(r.ids);
    o["release"] = r.release;
  }
  void operator()(const req::Shutdown&) {}
  void operator()(const req::Hello& r) { o["nonce"] = r.nonce; }
};

}  // namespace

std::string write_request(std::uint64_t id, const Request& r) {
  Value o = Value::object();
  o["id"] = id;
  o["op"] = std::string(op_word(r));
  std::visit(Members{o}, r);
  return dump(o);
}

// For id 7 without a result the text is {"id":7,"ok":true,"result":null}; an error or code set on
// a successful reply is not written. A failed reply takes the second path, which leaves out its
// result.
std::string write_reply(const Reply& r) {
  // The result is written where it stands: copying it into an envelope object cost a large reply
  // (the team's machines) as much as writing it.
  if (r.ok) return "{\"id\":" + std::to_string(r.id) + ",\"ok\":true,\"result\":" + (r.result ? dump(*r.result) : "null") + "}";
  Value o = Value::object();
  o["id"] = r.id;
  o["ok"] = r.ok;
  if (r.error) o["error"] = *r.error;
  if (r.code) o["code"] = *r.code;
  return dump(o);
}

// Compares whole words, so the empty default of failure_reply matches none. A new code word must
// join this list too, or failure_reply drops it and the client gets just the error text.
OptText reply_code(std::string_view code) {
  for (std::string_view word : {kSameAccountNeedsOwner, kNameTaken, kNotRegistered, kNoTeam, kRemoved, kAttachUnsure})
    if (code == word) return std::string(word);
  return std::nullopt;
}

Reply failure_reply(std::uint64_t id, const std::string& text, std::string_view code) {
  Reply r;
  r.id = id;
  r.ok = false;
  r.error = text;
  r.code = reply_code(code);
  return r;
}

std::string write_event(const Deliver& e) {
  Value o = Value::object();
  // Replies are written without a member of this name, which is how read_daemon_line tells the two
  // apart.
  o["event"] = "deliver";
  o["key"] = e.key;
  o["ids"] = texts(e.ids);
  o["text"] = e.text;
  return dump(o);
}

}  // namespace zn::ipc
