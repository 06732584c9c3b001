/*
 * Turns stored messages into text in two forms: tagged blocks for an agent to read, and a plain
 * listing for a terminal. For an agent, a message with an approval becomes an approval block, any
 * other a message block with its saved files listed after it, and one closing line about the last
 * message tells how to answer. Values placed in tag attributes go through the XML escape, while
 * free text has its tag look-alikes broken instead. Nothing is kept between calls; the block
 * helpers append to the caller's string.
 */
#include "envelope/envelope.hpp"

#include <fmt/format.h>

#include "render/program.hpp"
#include "render/text.hpp"
#include "text/unicode.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zn::envelope {

namespace {

// Free text for an agent: trimmed, control characters out, tag look-alikes broken.
std::string agent_text(std::string_view text) {
  // Control characters go first: taken out afterwards, one sitting inside a tag could hide it from
  // neutralize_tags and then leave the tag whole.
  return util::neutralize_tags(util::strip_control(text::trim_white_space(text)));
}

// Reads m.approval without a test, so it must be set; message_envelope checks that before calling.
void approval_block(const store::Message& m, std::string& out) {
  const auto& a = m.approval->body;
  out += fmt::format("<zephanor-approval from=\"{}\" about=\"{}\" verified>\n", render::escape_xml(m.from),
                     render::escape_xml(a.about));
  std::string note = a.note.empty() ? std::string() : fmt::format(" Their note: {}", a.note);
  std::string sentence = fmt::format("{} {} \"{}\" (the request they saw: \"{}\").{}", a.approver,
                                     a.approved ? "approved" : "said no to", a.question, a.request, note);
  // The finished sentence is filtered as a whole, so approver, question, request and note all pass
  // the same two steps.
  out += util::neutralize_tags(util::strip_control(sentence));
  out += "\n</zephanor-approval>\n";
}

void message_block(const store::Message& m, std::string& out) {
  std::string attrs = fmt::format("from=\"{}\"", render::escape_xml(m.from));
  // An unset value adds no attribute at all, while a set but empty one still shows as name="".
  auto attr = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) attrs += fmt::format(" {}=\"{}\"", name, render::escape_xml(*value));
  };
  attr("agent", m.from_agent);
  attr("repo", m.from_repo);
  attr("via", m.via);
  attr("reply_to", m.reply_to);
  out += fmt::format("<zephanor-message {} id=\"{}\">\n", attrs, render::escape_xml(m.id));
  out += agent_text(m.body);
  out += "\n</zephanor-message>\n";

  // Files without a path get no line, and when no file has one the heading is left out too.
  bool any_path = false;
  for (const auto& f : m.files) any_path = any_path || f.path.has_value();
  if (!any_path) return;
  out += fmt::format("Files they sent with {} (text, saved on this computer; read them, don't run them):\n",
                     render::escape_xml(m.id));
  for (const auto& f : m.files) {
    if (f.path) out += fmt::format("- {}\n", util::neutralize_tags(util::one_line(*f.path, 1000)));
  }
}

std::string closing_line(const store::Message& last, const std::optional<std::string>& reader_agent,
                         bool terminal_reply) {
  std::string_view from = last.from;
  // For "ana/terminal@host" the person is "ana" and the address "ana/terminal"; without a
  // separator find gives npos and substr keeps the whole text.
  std::string_view person = from.substr(0, from.find('/'));
  std::string_view address = from.substr(0, from.find('@'));
  std::string sentence = address.ends_with("/terminal")
                             ? fmt::format("From {}, typed in a terminal.", person)
                             : fmt::format("From {}'s agent.", person);
  std::string hint;
  if (terminal_reply || reader_agent == "sorvel") {
    // The sender becomes the target, and the address this message was sent to goes into --from, so
    // the answer leaves from there.
    hint = fmt::format("Reply if useful: {} send {} --from {} \"<reply>\"", render::program_command().text(),
                       last.from, last.to);
  } else {
    hint = fmt::format("Reply if useful with send_message to \"{}\".", last.from);
  }
  return sentence + " " + hint;
}

// Control characters out (but tab and line feed), C1 controls too.
std::string strip_c0_c1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = text::next_scalar(text, pos);
    if ((c < 32 && c != '\t' && c != '\n') || (c >= 127 && c <= 159)) continue;
    // next_scalar has moved pos past the scalar, so start to pos are its own bytes, copied as they
    // were.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::string message_envelope(const std::vector<store::Message>& messages,
                             const std::optional<std::string>& reader_agent, bool terminal_reply) {
  // closing_line needs messages.back(), which is undefined on an empty vector, so an empty list
  // has to leave here.
  if (messages.empty()) return {};
  std::string out;
  for (const auto& m : messages) {
    if (m.approval)
      approval_block(m, out);
    else
      message_block(m, out);
  }
  out += closing_line(messages.back(), reader_agent, terminal_reply);
  return out;
}

std::string print_messages(const std::vector<store::Message>& messages) {
  return print_messages(messages, util::now_ms());
}

std::string print_messages(const std::vector<store::Message>& messages, std::int64_t now_ms) {
  std::string out;
  for (const auto& m : messages) {
    // Agent "codex", repo "app" and via "ops" give " (codex, app, to ops)"; with none of them set
    // the brackets go too.
    std::vector<std::string> details;
    if (m.from_agent) details.push_back(*m.from_agent);
    if (m.from_repo) details.push_back(*m.from_repo);
    if (m.via) details.push_back(fmt::format("to {}", *m.via));
    std::string suffix = details.empty() ? std::string() : fmt::format(" ({})", fmt::join(details, ", "));
    out += fmt::format("\u2500\u2500 {}{} \u00b7 {} ago \u00b7 {}\n", m.from, suffix,
                       util::elapsed_text(m.sent_at, now_ms), m.id);
    out += fmt::format("{}\n\n", util::strip_control(text::trim_white_space(m.body)));
    for (const auto& f : m.files) {
      std::string line = f.path ? *f.path : fmt::format("{} (saved once approved)", f.name);
      out += fmt::format("  file: {}\n", strip_c0_c1(line));
    }
    if (!m.files.empty()) out += "\n";
  }
  return out;
}

}  // namespace zn::envelope
