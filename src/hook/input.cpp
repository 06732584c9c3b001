#include "hook/input.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace zn::hook {

namespace {

using Json = nlohmann::json;

// Which member of the top-level object a value belongs to.
enum class Member { other, session_id, conversation_id, session_id_camel, cwd, roots, transcript, subagent, reason };

Member member_of(std::string_view key) {
  if (key == "session_id") return Member::session_id;
  if (key == "conversation_id") return Member::conversation_id;
  if (key == "sessionId") return Member::session_id_camel;
  if (key == "cwd") return Member::cwd;
  if (key == "workspace_roots") return Member::roots;
  if (key == "transcript_path") return Member::transcript;
  if (key == "subagentType") return Member::subagent;
  if (key == "reason") return Member::reason;
  return Member::other;
}

// Keeps the top-level members it knows and skips the rest without building them. A member given twice
// counts as given last, as a document reader would keep it.
class Reader {
 public:
  HookInput input;

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr, false); }
  bool number_integer(Json::number_integer_t) { return scalar(nullptr, false); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr, false); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(nullptr, false); }
  bool binary(Json::binary_t&) { return scalar(nullptr, false); }
  bool string(Json::string_t& s) {
    if (depth_ == 2 && in_roots_) {
      input.workspace_roots.push_back(s);
      return true;
    }
    if (depth_ != 1 || !top_object_) return true;
    switch (member_) {
      case Member::session_id: set_non_empty(input.session_id, s); break;
      case Member::conversation_id: set_non_empty(input.conversation_id, s); break;
      case Member::session_id_camel: set_non_empty(input.session_id_camel, s); break;
      case Member::cwd: set_non_empty(input.cwd, s); break;
      case Member::transcript: set_non_empty(input.transcript_path, s); break;
      case Member::subagent: input.subagent = true; break;
      case Member::reason: input.end_turn = s == "end_turn"; break;
      default: break;
    }
    return true;
  }
  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (depth_ == 1 && top_object_) {
      member_ = member_of(k);
      forget(member_);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  int depth_ = 0;
  bool top_object_ = false;
  bool in_roots_ = false;
  Member member_ = Member::other;

  static void set_non_empty(std::optional<std::string>& field, std::string& s) {
    if (!s.empty()) field = std::move(s);
  }

  // A member named again starts from nothing.
  void forget(Member m) {
    switch (m) {
      case Member::session_id: input.session_id.reset(); break;
      case Member::conversation_id: input.conversation_id.reset(); break;
      case Member::session_id_camel: input.session_id_camel.reset(); break;
      case Member::cwd: input.cwd.reset(); break;
      case Member::roots: input.workspace_roots.clear(); break;
      case Member::transcript: input.transcript_path.reset(); break;
      case Member::subagent: input.subagent = false; break;
      case Member::reason: input.end_turn = false; break;
      default: break;
    }
  }

  // A value that is not a string; null leaves "subagentType" unset, anything else sets it.
  bool scalar(std::nullptr_t, bool is_null = true) {
    if (depth_ == 1 && top_object_ && member_ == Member::subagent) input.subagent = !is_null;
    return true;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      top_object_ = !array;
    } else if (depth_ == 1 && top_object_) {
      if (member_ == Member::subagent) input.subagent = true;
      if (member_ == Member::roots && array) in_roots_ = true;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) in_roots_ = false;
    return true;
  }
};

}  // namespace

std::optional<std::string> HookInput::any_session_id() const {
  if (session_id) return session_id;
  if (conversation_id) return conversation_id;
  return session_id_camel;
}

HookInput parse_input(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  Reader reader;
  // The reader checks UTF-8 inside strings and refuses stray bytes elsewhere, so text that is not UTF-8
  // fails here like any other text that is not JSON.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok) return {};
  return std::move(reader.input);
}

}  // namespace zn::hook
