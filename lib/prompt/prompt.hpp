#pragma once
// Terminal prompts for the wizards: intro/outro lines, notes, log lines, select, multi-select, text input,
// confirm and a spinner. Wizards talk to a `Prompter`; the terminal one draws on standard error and reads
// standard input in raw mode, the scripted one answers from a list so flows can be tested.
//
// A person's cancel (Ctrl-C, Escape, the terminal closing, input that is not UTF-8) is thrown as an Error
// whose code is "interrupted"; the code survives Error::context, so callers test the root cause with
// `is_cancel`.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.hpp"

namespace zn::prompt {

inline constexpr std::string_view kCancelCode = "interrupted";

// The error a cancelled prompt throws.
Error cancelled();
bool is_cancel(const Error& e);

struct Item {
  std::string value;
  std::string label;
  std::string hint;  // empty: none shown
};

// Returns an error message for a rejected answer, or none when it is accepted.
using Validator = std::function<std::optional<std::string>(const std::string&)>;

struct InputSpec {
  std::string question;
  std::string placeholder;    // shown dimmed while the answer is empty
  std::string default_value;  // taken when the person enters nothing
  Validator validate;         // may be empty
};

enum class LogLevel { info, success, warning };

class Prompter {
 public:
  virtual ~Prompter() = default;

  virtual void intro(std::string_view title) = 0;
  virtual void outro(std::string_view text) = 0;
  virtual void cancel_outro(std::string_view text) = 0;
  virtual void note(std::string_view title, std::string_view body) = 0;
  virtual void log(LogLevel level, std::string_view text) = 0;
  void info(std::string_view text) { log(LogLevel::info, text); }
  void success(std::string_view text) { log(LogLevel::success, text); }
  void warning(std::string_view text) { log(LogLevel::warning, text); }

  // The value of the chosen item; the cursor starts on `initial` (clamped). `items` must not be empty.
  virtual std::string select(std::string_view question, const std::vector<Item>& items, std::size_t initial) = 0;
  // The values of the chosen items, in item order; an empty choice is allowed.
  virtual std::vector<std::string> multi_select(std::string_view question, const std::vector<Item>& items,
                                                const std::vector<std::string>& preselected) = 0;
  virtual std::string input(const InputSpec& spec) = 0;
  virtual bool confirm(std::string_view question, bool initial) = 0;

  // One spinner at a time: start, then stop in success (ok) or error style with a final message.
  virtual void spinner_start(std::string_view message) = 0;
  virtual void spinner_stop(std::string_view message, bool ok) = 0;
};

// Draws on `out_fd` and reads `in_fd` (switched to raw mode for each question, restored on every way out);
// in colour unless NO_COLOR is set, even empty.
std::unique_ptr<Prompter> terminal_prompter(int in_fd = 0, int out_fd = 2);

// One line the terminal prompter draws, as rows of at most `columns` columns: broken between words, each
// row after the first led by the gutter bar (in the colour of the line's first mark; blank after the
// closing corner) and the line's indent, with the colour in force at the break taken on. A word wider than a row breaks where the row
// ends. A line that fits, or that has no gutter (a mark and spaces before its text), stays whole.
std::vector<std::string> wrap_line(std::string_view line, std::size_t columns);

// Answers for the scripted prompter, consumed in order, one per question.
struct Answer {
  enum class Kind { keep, pick, picks, text, yes_no, cancel } kind = Kind::keep;
  std::string text;
  std::vector<std::string> values;
  bool yes = false;

  static Answer keep() { return {}; }  // the initial item, the preselection, the default, the initial answer
  static Answer pick(std::string value) { return {Kind::pick, std::move(value), {}, false}; }
  static Answer picks(std::vector<std::string> values) { return {Kind::picks, {}, std::move(values), false}; }
  static Answer typed(std::string text) { return {Kind::text, std::move(text), {}, false}; }
  static Answer confirm(bool yes) { return {Kind::yes_no, {}, {}, yes}; }
  static Answer cancel() { return {Kind::cancel, {}, {}, false}; }
};

// A prompter for flow tests. Everything shown is recorded in `transcript`, one entry per call:
// "intro: T", "outro: T", "cancel: T", "note: TITLE: BODY", "info: T", "success: T", "warning: T",
// "select: Q [initial]", "multi: Q [preselected,...]", "input: Q", "invalid: MESSAGE", "confirm: Q [yes|no]",
// "spin: T", "spin done: T" / "spin failed: T". Running out of answers, or an answer of the wrong kind or
// naming no item, is an Error (a fault of the test).
class ScriptedPrompter : public Prompter {
 public:
  explicit ScriptedPrompter(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}

  std::vector<std::string> transcript;
  // Set to make printing fail (as a closed terminal would).
  bool fail_output = false;

  void intro(std::string_view title) override;
  void outro(std::string_view text) override;
  void cancel_outro(std::string_view text) override;
  void note(std::string_view title, std::string_view body) override;
  void log(LogLevel level, std::string_view text) override;
  std::string select(std::string_view question, const std::vector<Item>& items, std::size_t initial) override;
  std::vector<std::string> multi_select(std::string_view question, const std::vector<Item>& items,
                                        const std::vector<std::string>& preselected) override;
  std::string input(const InputSpec& spec) override;
  bool confirm(std::string_view question, bool initial) override;
  void spinner_start(std::string_view message) override;
  void spinner_stop(std::string_view message, bool ok) override;

  std::size_t answers_left() const { return answers_.size(); }

 private:
  Answer next(std::string_view question);
  void record(std::string line);
  std::deque<Answer> answers_;
};

}  // namespace zn::prompt
