// Reading the lines of the protocol through the strict reader, so that every refusal has its exact text.

#include "ipc/protocol.hpp"
#include "tier/read.hpp"
#include "json/reader.hpp"

namespace zn::json {
// Lets read_members read the nested `session` object of a register request. It mirrors
// session_value: members written there as null or left out are optional here, and `hidden` falls
// back to false.
template <>
struct Read<ipc::SessionReg> {
  static ipc::SessionReg read(const Value& v) {
    // The 8 is the number of members read below, so a new member changes both.
    auto o = v.record("struct SessionReg", 8);
    ipc::SessionReg s;
    s.key = o.req<std::string>("key");
    s.agent = o.req<std::string>("agent");
    s.cwd = o.req<std::string>("cwd");
    s.agent_session_id = o.opt<std::string>("agent_session_id");
    s.pid = o.opt<std::uint32_t>("pid");
    s.tier = o.req<ipc::DeliveryTier>("tier");
    s.name = o.opt<std::string>("name");
    s.hidden = o.def<bool>("hidden", false);
    o.finish();
    return s;
  }
};
template <>
struct Read<ipc::Attachment> {
  static ipc::Attachment read(const Value& v) {
    auto o = v.record("struct Attachment", 3);
    ipc::Attachment a;
    a.name = o.req<std::string>("name");
    a.content = o.def<std::string>("content", "");
    a.path = o.opt<std::string>("path");
    o.finish();
    return a;
  }
};
// Covers just the three members of the event, without its `event` word; read_daemon_line reads the
// tagged form itself.
template <>
struct Read<ipc::Deliver> {
  static ipc::Deliver read(const Value& v) {
    auto o = v.record("struct Deliver", 3);
    ipc::Deliver d;
    d.key = o.req<std::string>("key");
    d.ids = o.req<std::vector<std::string>>("ids");
    d.text = o.req<std::string>("text");
    o.finish();
    return d;
  }
};
}  // namespace zn::json

namespace zn::ipc {

namespace {

using json::Object;
using Texts = std::vector<std::string>;

// Reads the members of op number `op` from `o`; the caller finishes the object.
Request read_members(std::size_t op, Object& o) {
  // The numbers are positions in kOpWords and indexes in Request: "ask" stands at 8, `case 8`
  // builds req::Ask, and op_word gives "ask" back for it. The compiler does not check this match,
  // so a case that moves alone would read one op's members as another's.
  switch (op) {
    case 0: return req::Register{o.req<SessionReg>("session")};
    case 1: {
      req::SetStatus r;
      r.key = o.req<std::string>("key");
      r.doing = o.opt<std::string>("doing");
      r.name = o.opt<std::string>("name");
      return r;
    }
    case 2: {
      req::Wiring r;
      r.codex_home = o.opt<std::string>("codex_home");
      r.gemini_home = o.opt<std::string>("gemini_home");
      r.cwd = o.opt<std::string>("cwd");
      return r;
    }
    case 3: {
      req::PruneStale r;
      r.codex_home = o.opt<std::string>("codex_home");
      r.gemini_home = o.opt<std::string>("gemini_home");
      return r;
    }
    case 4: {
      req::Who r;
      r.me = o.opt<std::string>("me");
      r.filter = o.opt<std::string>("filter");
      r.all = o.def<bool>("all", false);
      return r;
    }
    case 5: {
      req::Send r;
      r.from = o.req<std::string>("from");
      r.to = o.req<std::string>("to");
      r.body = o.req<std::string>("body");
      r.reply_to = o.opt<std::string>("reply_to");
      // The defaults repeat those of the struct in the header, so a request that leaves a member
      // out means the same as a default-built req::Send: it wakes and does not notify. Change both
      // together.
      r.wake = o.def<bool>("wake", true);
      r.notify = o.def<bool>("notify", false);
      r.files = o.def<std::vector<Attachment>>("files", {});
      r.send_id = o.opt<std::string>("send_id");
      return r;
    }
    case 6: {
      req::Inbox r;
      r.key = o.req<std::string>("key");
      r.wait_secs = o.def<std::uint64_t>("wait_secs", 0);
      r.peek = o.def<bool>("peek", false);
      return r;
    }
    case 7: return req::Unread{o.req<std::string>("key")};
    case 8: {
      req::Ask r;
      r.key = o.req<std::string>("key");
      r.question = o.req<std::string>("question");
      r.about = o.opt<std::string>("about");
      return r;
    }
    case 9: return req::StopWaiting{o.req<std::string>("key")};
    case 10: {
      req::Delivered r;
      r.key = o.req<std::string>("key");
      r.ids = o.req<Texts>("ids");
      return r;
    }
    case 11: {
      req::PushFailed r;
      r.key = o.req<std::string>("key");
      r.ids = o.req<Texts>("ids");
      return r;
    }
    case 12: {
      req::Hook r;
      r.agent = o.req<std::string>("agent");
      r.event = o.req<std::string>("event");
      r.session_id = o.req<std::string>("session_id");
      r.cwd = o.opt<std::string>("cwd");
      r.pid = o.opt<std::uint32_t>("pid");
      // Missing means true here, unlike `keep` below.
      r.mail = o.def<bool>("mail", true);
      r.transcript = o.opt<std::string>("transcript");
      r.doing = o.opt<std::string>("doing");
      r.keep = o.def<bool>("keep", false);
      r.name = o.opt<std::string>("name");
      r.dirs = o.def<Texts>("dirs", {});
      return r;
    }
    case 13: {
      req::Attach r;
      r.agent = o.req<std::string>("agent");
      r.cwd = o.req<std::string>("cwd");
      r.pid = o.opt<std::uint32_t>("pid");
      return r;
    }
    case 14: {
      req::CreateTeam r;
      r.name = o.req<std::string>("name");
      r.person = o.req<std::string>("person");
      r.relay = o.opt<std::string>("relay");
      r.proof = o.opt<std::string>("proof");
      return r;
    }
    case 15: {
      req::Join r;
      r.ticket = o.req<std::string>("ticket");
      r.person = o.req<std::string>("person");
      r.proof = o.opt<std::string>("proof");
      r.invited_person = o.def<bool>("invited_person", false);
      return r;
    }
    case 16: {
      req::AutoJoin r;
      r.links = o.req<Texts>("links");
      r.proof = o.req<std::string>("proof");
      return r;
    }
    case 17: return req::Proof{o.req<std::string>("jws")};
    case 18: {
      req::Invite r;
      r.me = o.def<bool>("me", false);
      r.hours = o.def<std::uint64_t>("hours", 24);
      return r;
    }
    case 19: return req::Team{};
    case 20: return req::Link{o.def<bool>("new", false)};
    case 21: return req::Remove{o.req<std::string>("who")};
    case 22: return req::Leave{o.def<bool>("force", false)};
    case 23: return req::SetRelay{o.opt<std::string>("url")};
    case 24: return req::Held{};
    case 25: {
      req::Settle r;
      r.ids = o.def<Texts>("ids", {});
      // `release` has no default, so a settle request has to state it either way, while missing
      // `ids` read as an empty list.
      r.release = o.req<bool>("release");
      return r;
    }
    case 26: return req::Shutdown{};
    // Number 27, hello, is the last word of the table. An op added after it needs its own case,
    // since this branch would otherwise read it as a hello.
    default: return req::Hello{o.req<std::string>("nonce")};
  }
}

}  // namespace

// Takes `id` and `op`, lets read_members take the rest from the same object, and turns a
// ParseError from any of these steps into a BadRequest. Exceptions of other types pass through to
// the caller.
std::variant<ReadRequest, BadRequest> read_request(std::string_view line) {
  try {
    auto doc = json::Document::parse(line, kMaxRequestValues);
    auto o = doc.root().object("struct RequestLine");
    ReadRequest out;
    out.id = o.req<std::uint64_t>("id");
    std::size_t op = o.tag("op", std::span<const std::string_view>(kOpWords.data(), kOpWords.size()));
    out.request = read_members(op, o);
    // Called after read_members, since the op's members sit beside `id` and `op` in this one
    // object and have to be taken from it first.
    o.finish();
    return out;
  } catch (const json::ParseError& e) {
    // `out` is out of scope here and may not have got its id before the error, so the id is looked
    // up again in the raw line; 0 is used when none is found.
    return BadRequest{json::top_level_u64(line, "id").value_or(0), "bad request: " + e.message()};
  }
}

// Decides first between event and reply, then reads that one form. A ParseError on either path
// ends in Ignored, so a bad line does not reach the client as an exception.
std::variant<Reply, Deliver, Ignored> read_daemon_line(std::string_view line) {
  try {
    auto doc = json::Document::parse(line);
    auto root = doc.root();
    if (root.is_object()) {
      bool has_event = false;
      // Looks through the members before reading any, because `event` need not come first. Its
      // value plays no part in the choice; the tag below reads it.
      for (const auto& [k, v] : root.members()) has_event = has_event || k == "event";
      if (has_event) {
        auto o = root.object("enum Event");
        o.tag("event", {"deliver"});
        Deliver d;
        d.key = o.req<std::string>("key");
        d.ids = o.req<Texts>("ids");
        d.text = o.req<std::string>("text");
        o.finish();
        return d;
      }
    }
    auto o = root.object("struct Reply");
    Reply r;
    r.id = o.req<std::uint64_t>("id");
    r.ok = o.req<bool>("ok");
    // Kept as plain JSON, since the fitting record depends on which request was answered;
    // read_result makes the record from it. It is converted to a value of its own because the
    // parsed document ends with this function.
    if (auto v = o.raw("result")) r.result = v->to_json();
    r.error = o.opt<std::string>("error");
    r.code = o.opt<std::string>("code");
    o.finish();
    return r;
  } catch (const json::ParseError&) {
    return Ignored{};
  }
}

}  // namespace zn::ipc
