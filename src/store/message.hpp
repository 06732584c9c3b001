#pragma once
// `Message`, the mail record every messaging path carries, and its one JSON shape: the outbox row and
// the IPC replies write it the same way, and the peer protocol's own record (`net::Msg`) writes it too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/attachment_json.hpp"
#include "json/reader.hpp"
#include "team/records.hpp"

namespace zn::store {

struct Message {
  std::string id;  // ULID
  std::string from;
  std::optional<std::string> from_agent;
  std::optional<std::string> from_repo;
  std::string to;
  std::optional<std::string> via;
  std::optional<std::string> reply_to;
  std::string body;
  bool wake = false;
  bool notify = false;  // never stored
  std::int64_t sent_at = 0;
  std::optional<team::Signed<team::Approval>> approval;
  std::vector<files::Attachment> files;

  bool operator==(const Message&) const = default;
  static Message from_json(const json::Value& v);
};

// Compact JSON text: the outbox row (the text of the wire frame's message as well).
std::string serialize_message(const Message& message);
void serialize_message(const Message& message, std::string& out);
// The same members as a JSON value (the IPC replies); written out, each element is the text above.
nlohmann::ordered_json message_value(const Message& message);
nlohmann::ordered_json serialize_message_reply(const std::vector<Message>& messages);

// Readers: JSON text (white space only after it) and an already parsed value.
Message message_from_json(std::string_view text);
std::vector<Message> messages_from_value(const nlohmann::ordered_json& value);

}  // namespace zn::store
