/*
 * Answers prompts from a prepared queue and keeps a transcript of what would have been shown. A
 * question records its line before it takes an answer, so the transcript names the question even
 * when the answer is missing, of the wrong kind or a cancel. The pair of functions that make and
 * recognise the cancel error also lives here, and the terminal prompter uses both.
 */
#include <algorithm>

#include "prompt/prompt.hpp"

namespace zn::prompt {

Error cancelled() { return Error("prompt cancelled", std::string(kCancelCode)); }

bool is_cancel(const Error& e) { return e.code() == kCancelCode; }

namespace {
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

bool has_value(const std::vector<Item>& items, const std::string& value) {
  return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.value == value; });
}
}  // namespace

void ScriptedPrompter::record(std::string line) {
  // Throws before storing, so a question that fails on its opening line leaves no entry and takes
  // no answer.
  if (fail_output) throw Error("cannot write to the terminal");
  transcript.push_back(std::move(line));
}

Answer ScriptedPrompter::next(std::string_view question) {
  if (answers_.empty()) throw Error("scripted prompter: no answer left for \"" + std::string(question) + "\"");
  Answer a = std::move(answers_.front());
  // Removed before the cancel check, so a cancel counts as used in `answers_left`.
  answers_.pop_front();
  if (a.kind == Answer::Kind::cancel) throw cancelled();
  return a;
}

void ScriptedPrompter::intro(std::string_view title) { record("intro: " + std::string(title)); }
void ScriptedPrompter::outro(std::string_view text) { record("outro: " + std::string(text)); }
void ScriptedPrompter::cancel_outro(std::string_view text) { record("cancel: " + std::string(text)); }
void ScriptedPrompter::note(std::string_view title, std::string_view body) {
  record("note: " + std::string(title) + ": " + std::string(body));
}
void ScriptedPrompter::log(LogLevel level, std::string_view text) {
  const char* tag = level == LogLevel::info ? "info: " : level == LogLevel::success ? "success: " : "warning: ";
  record(tag + std::string(text));
}

std::string ScriptedPrompter::select(std::string_view question, const std::vector<Item>& items,
                                     std::size_t initial) {
  if (items.empty()) throw Error("select without items");
  // Needs the empty check above, as size() - 1 would wrap round. With 3 items an `initial` of 7
  // becomes 2.
  initial = std::min(initial, items.size() - 1);
  record("select: " + std::string(question) + " [" + items[initial].value + "]");
  Answer a = next(question);
  if (a.kind == Answer::Kind::keep) return items[initial].value;
  if (a.kind != Answer::Kind::pick || !has_value(items, a.text))
    throw Error("scripted prompter: no such item for \"" + std::string(question) + "\": " + a.text);
  return a.text;
}

std::vector<std::string> ScriptedPrompter::multi_select(std::string_view question, const std::vector<Item>& items,
                                                        const std::vector<std::string>& preselected) {
  record("multi: " + std::string(question) + " [" + join(preselected) + "]");
  Answer a = next(question);
  // A reference to one of two vectors that both live until the return; nothing is copied.
  const std::vector<std::string>& chosen = a.kind == Answer::Kind::keep ? preselected : a.values;
  if (a.kind != Answer::Kind::keep && a.kind != Answer::Kind::picks)
    throw Error("scripted prompter: wrong answer kind for \"" + std::string(question) + "\"");
  std::vector<std::string> out;
  // Walking the items rather than the answer gives item order: items a, b, c with the answer c, a,
  // c yield a, c.
  for (const auto& item : items)
    if (std::find(chosen.begin(), chosen.end(), item.value) != chosen.end()) out.push_back(item.value);
  // Covers a kept preselection too: a preselected value that names no item is an error here.
  for (const auto& c : chosen)
    if (!has_value(items, c)) throw Error("scripted prompter: no such item for \"" + std::string(question) + "\": " + c);
  return out;
}

std::string ScriptedPrompter::input(const InputSpec& spec) {
  record("input: " + spec.question);
  // A rejected answer keeps the question open: the next answer is tried, as a person would retype.
  for (;;) {
    Answer a = next(spec.question);
    std::string value;
    // Typing nothing counts as taking the default, and a default goes through the validator like
    // typed text.
    if (a.kind == Answer::Kind::keep) value = spec.default_value;
    else if (a.kind == Answer::Kind::text) value = a.text.empty() ? spec.default_value : a.text;
    else throw Error("scripted prompter: wrong answer kind for \"" + spec.question + "\"");
    if (spec.validate) {
      // A message means rejection. The loop ends with an accepted answer or when `next` throws, at
      // the latest once the queue is empty.
      if (auto msg = spec.validate(value)) {
        record("invalid: " + *msg);
        continue;
      }
    }
    return value;
  }
}

bool ScriptedPrompter::confirm(std::string_view question, bool initial) {
  record("confirm: " + std::string(question) + (initial ? " [yes]" : " [no]"));
  Answer a = next(question);
  if (a.kind == Answer::Kind::keep) return initial;
  if (a.kind != Answer::Kind::yes_no) throw Error("scripted prompter: wrong answer kind for \"" + std::string(question) + "\"");
  return a.yes;
}

void ScriptedPrompter::spinner_start(std::string_view message) { record("spin: " + std::string(message)); }
void ScriptedPrompter::spinner_stop(std::string_view message, bool ok) {
  record((ok ? "spin done: " : "spin failed: ") + std::string(message));
}

}  // namespace zn::prompt
