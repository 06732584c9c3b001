/*
 * Converts Message to and from JSON. Writing goes through message_value, which builds an ordered
 * object that the text and reply functions then dump or collect, so the shape is defined in one
 * place. Reading goes through Message::from_json, which must accept what message_value leaves out.
 * A member added to one of the two therefore needs its counterpart in the other.
 */
#include "store/message.hpp"

namespace zn::store {

namespace {

// An absent value is written as null and its key stays in the object, unlike approval and files,
// which are omitted.
nlohmann::ordered_json opt_value(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string dump(const nlohmann::ordered_json& v) {
  // Compact; non-ASCII raw; control characters as the standard short escapes or \\u00xx.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json message_value(const Message& m) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output text.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = m.id;
  o["from"] = m.from;
  o["from_agent"] = opt_value(m.from_agent);
  o["from_repo"] = opt_value(m.from_repo);
  o["to"] = m.to;
  o["via"] = opt_value(m.via);
  o["reply_to"] = opt_value(m.reply_to);
  o["body"] = m.body;
  o["wake"] = m.wake;
  o["notify"] = m.notify;
  o["sent_at"] = m.sent_at;
  // The approval exactly as the ledger writer puts it (key order, escapes, key text).
  if (m.approval) o["approval"] = nlohmann::ordered_json::parse(team::signed_approval_json(*m.approval));
  if (!m.files.empty()) o["files"] = files::attachments_value(m.files);
  return o;
}

nlohmann::ordered_json serialize_message_reply(const std::vector<Message>& messages) {
  // Starting from array() makes an empty list come out as [] and not as null.
  auto arr = nlohmann::ordered_json::array();
  for (const auto& m : messages) arr.push_back(message_value(m));
  return arr;
}

// Appends to out and leaves what is already there.
void serialize_message(const Message& message, std::string& out) { out += dump(message_value(message)); }

std::string serialize_message(const Message& message) { return dump(message_value(message)); }

Message Message::from_json(const json::Value& v) {
  // The 13 equals the number of members read below.
  auto o = v.record("struct Message", 13);
  Message m;
  m.id = o.req<std::string>("id");
  m.from = o.req<std::string>("from");
  m.from_agent = o.opt<std::string>("from_agent");
  m.from_repo = o.opt<std::string>("from_repo");
  m.to = o.req<std::string>("to");
  m.via = o.opt<std::string>("via");
  m.reply_to = o.opt<std::string>("reply_to");
  m.body = o.req<std::string>("body");
  m.wake = o.req<bool>("wake");
  m.notify = o.def<bool>("notify", false);
  m.sent_at = o.req<std::int64_t>("sent_at");
  m.approval = o.opt<team::Signed<team::Approval>>("approval");
  // message_value omits files when there are none, so a missing member reads as an empty list.
  m.files = o.def<std::vector<files::Attachment>>("files", {});
  o.finish();
  return m;
}

Message message_from_json(std::string_view text) { return json::read<Message>(text); }

std::vector<Message> messages_from_value(const nlohmann::ordered_json& value) {
  return json::read_value<std::vector<Message>>(value);
}

}  // namespace zn::store
