/*
 * Walks a TOML text once, front to back, and records the byte offsets of headers, entries,
 * comments and blank lines. The main loop classes each statement by its first character past the
 * blanks; the key and value readers then move the shared position p_ past what they accept. Keys
 * are kept decoded, while values are merely stepped over, apart from the entries of inline tables,
 * which nest through value and inline_table. Text that a reader cannot accept ends in an
 * exception, so no partial Layout comes out.
 */
#include "tomledit/scan.hpp"

#include <cstring>

#include <fmt/format.h>

#include "rt/error.hpp"
#include "text/unicode.hpp"

namespace zn::tomledit {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  Layout run() {
    Layout layout;
    auto nl = t_.find('\n');
    if (nl != std::string_view::npos && nl > 0 && t_[nl - 1] == '\r') layout.newline = "\r\n";
    // The root section exists even for an empty text, so back() is valid from here on.
    layout.sections.emplace_back();
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;  // a byte-order mark stays where it is
    layout.sections.back().body_begin = p_;
    while (p_ < t_.size()) {
      Section& sec = layout.sections.back();
      std::size_t line_begin = p_;
      skip_ws();
      // Blanks at the very end of the text, with no line break after them, also make a blank line.
      if (p_ >= t_.size() || at_newline()) {
        skip_newline();
        sec.lines.push_back({LineKind::blank, line_begin, p_});
        continue;
      }
      if (c() == '#') {
        skip_comment();
        skip_newline();
        sec.lines.push_back({LineKind::comment, line_begin, p_});
        continue;
      }
      if (c() == '[') {
        Section next;
        next.root = false;
        next.array = p_ + 1 < t_.size() && t_[p_ + 1] == '[';
        p_ += next.array ? 2 : 1;
        skip_ws();
        next.header = key();
        skip_ws();
        expect(']');
        if (next.array) expect(']');
        finish_line();
        // This must come before the push_back below: sec refers into layout.sections, and growing
        // the vector may move its elements.
        sec.end = line_begin;
        next.begin = line_begin;
        next.body_begin = p_;
        layout.sections.push_back(std::move(next));
        continue;
      }
      Entry e;
      e.statement = true;
      e.line_begin = line_begin;
      e.begin = p_;
      e.key = key();
      skip_ws();
      expect('=');
      skip_ws();
      e.value_begin = p_;
      value(&e);
      e.value_end = p_;
      finish_line();
      e.end = p_;
      // The index is read before the entry is pushed, so it names the slot the entry is about to
      // fill.
      sec.lines.push_back({LineKind::entry, line_begin, p_, static_cast<int>(sec.entries.size())});
      sec.entries.push_back(std::move(e));
    }
    // No header follows the last section to close it, so it runs to the end of the text.
    layout.sections.back().end = t_.size();
    return layout;
  }

 private:
  // Yields '\0' past the end, so a caller may compare without a bounds check; a loop that advances
  // must still test p_ itself.
  char c() const { return p_ < t_.size() ? t_[p_] : '\0'; }
  bool starts(std::string_view s) const { return t_.substr(p_, s.size()) == s; }
  [[noreturn]] void fail(std::string_view what) const {
    throw Error(fmt::format("cannot follow the TOML text at byte {}: {}", p_, what));
  }
  void expect(char ch) {
    if (c() != ch) fail(fmt::format("expected '{}'", ch));
    ++p_;
  }
  void skip_ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
  }
  // A '\r' counts only as part of "\r\n"; alone it is not a line break, and finish_line rejects
  // it.
  bool at_newline() const { return c() == '\n' || (c() == '\r' && p_ + 1 < t_.size() && t_[p_ + 1] == '\n'); }
  void skip_newline() {
    if (c() == '\r' && p_ + 1 < t_.size() && t_[p_ + 1] == '\n') ++p_;
    if (c() == '\n') ++p_;
  }
  void skip_comment() {
    if (c() != '#') return;
    while (p_ < t_.size() && t_[p_] != '\n') ++p_;
    // A CRLF line's comment has swallowed the '\r': step back so skip_newline sees the pair.
    if (p_ > 0 && p_ < t_.size() && t_[p_ - 1] == '\r') --p_;
  }
  void finish_line() {
    skip_ws();
    skip_comment();
    if (p_ < t_.size() && !at_newline()) fail("expected the end of the line");
    skip_newline();
  }
  void skip_space_lines() {
    for (;;) {
      skip_ws();
      if (c() == '#') {
        skip_comment();
      } else if (at_newline()) {
        skip_newline();
      } else {
        return;
      }
    }
  }

  // Serves both keys, which keep the decoded text, and values, which drop it and need only the new
  // p_.
  std::string basic_string() {  // at the opening quote
    ++p_;
    std::string out;
    for (;;) {
      if (p_ >= t_.size() || c() == '\n') fail("unterminated string");
      char ch = t_[p_++];
      if (ch == '"') return out;
      if (ch != '\\') {
        out += ch;
        continue;
      }
      if (p_ >= t_.size()) fail("unterminated string");
      char esc = t_[p_++];
      switch (esc) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          std::size_t n = esc == 'u' ? 4 : 8;
          if (p_ + n > t_.size()) fail("short escape");
          unsigned long cp = std::stoul(std::string(t_.substr(p_, n)), nullptr, 16);
          p_ += n;
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: fail("unknown escape");
      }
    }
  }

  std::string literal_string() {  // at the opening quote
    ++p_;
    auto close = t_.find('\'', p_);
    if (close == std::string_view::npos) fail("unterminated string");
    std::string out(t_.substr(p_, close - p_));
    p_ = close + 1;
    return out;
  }

  std::string simple_key() {
    if (c() == '"') return basic_string();
    if (c() == '\'') return literal_string();
    std::size_t s = p_;
    while (p_ < t_.size()) {
      char ch = t_[p_];
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || is_digit(ch) || ch == '-' || ch == '_';
      if (!ok) break;
      ++p_;
    }
    if (p_ == s) fail("expected a key");
    return std::string(t_.substr(s, p_ - s));
  }

  // Blanks around the dots are dropped and a quoted dot does not split: a . "b.c" gives the two
  // keys a and b.c. On return p_ is past any blanks after the last key.
  Path key() {
    Path k;
    for (;;) {
      k.push_back(simple_key());
      skip_ws();
      if (c() != '.') return k;
      ++p_;
      skip_ws();
    }
  }

  // Multi-line strings end at the last quote of a run of up to five.
  void multi_line(char quote, bool escapes) {
    p_ += 3;
    for (;;) {
      if (p_ >= t_.size()) fail("unterminated multi-line string");
      // Stepping over the backslash and its next byte together keeps an escaped quote out of the
      // closing run.
      if (escapes && t_[p_] == '\\') {
        p_ += 2;
        continue;
      }
      if (t_[p_] == quote && p_ + 2 < t_.size() && t_[p_ + 1] == quote && t_[p_ + 2] == quote) {
        // In """a""""" the run after a is five long: two quotes belong to the text and three close
        // it. Stopping after the first three would leave two stray quotes for finish_line to
        // reject.
        std::size_t run = 0;
        while (p_ + run < t_.size() && t_[p_ + run] == quote && run < 5) ++run;
        p_ += run;
        return;
      }
      ++p_;
    }
  }

  void value(Entry* e) {
    // The triple quotes are tested first, since a test for one quote would take """ as an empty
    // string followed by a stray quote.
    if (starts("\"\"\"")) return multi_line('"', true);
    if (starts("'''")) return multi_line('\'', false);
    if (c() == '"') return static_cast<void>(basic_string());
    if (c() == '\'') return static_cast<void>(literal_string());
    if (c() == '[') return array();
    if (c() == '{') return inline_table(e);
    scalar();
  }

  void array() {
    ++p_;
    for (;;) {
      skip_space_lines();
      if (p_ >= t_.size()) fail("unterminated array");
      if (c() == ']') {
        ++p_;
        return;
      }
      // Array elements have no Entry, so an inline table among them is followed to its end but not
      // recorded.
      value(nullptr);
      skip_space_lines();
      if (c() == ',') ++p_;
    }
  }

  void inline_table(Entry* e) {
    // Without an owner the results go into scratch, so the same code moves p_ either way.
    Entry scratch;
    Entry& owner = e ? *e : scratch;
    owner.inline_table = true;
    owner.open = p_;
    ++p_;
    for (;;) {
      skip_space_lines();
      if (p_ >= t_.size()) fail("unterminated inline table");
      if (c() == '}') {
        owner.close = p_;
        ++p_;
        return;
      }
      Entry in;
      in.line_begin = in.begin = p_;
      in.key = key();
      skip_ws();
      expect('=');
      skip_ws();
      in.value_begin = p_;
      // Passing the inner entry makes tables nest: in { a = { b = 1 } }, b lands in the inner list
      // of a.
      value(&in);
      in.value_end = in.end = p_;
      owner.inner.push_back(std::move(in));
      skip_space_lines();
      if (c() == ',') ++p_;
    }
  }

  // strchr also matches the terminating '\0', so a NUL byte in the text stops a scalar too.
  static bool stops_scalar(char ch) { return std::strchr(" \t\r\n,]}#", ch) != nullptr; }

  void scalar() {
    std::size_t s = p_;
    while (p_ < t_.size() && !stops_scalar(t_[p_])) ++p_;
    if (p_ == s) fail("expected a value");
    // A date and a time may be separated by a blank: 1979-05-27 07:32:00.
    auto word = t_.substr(s, p_ - s);
    // In "1979-05-27 07:32:00" the first word is 10 long with dashes at 4 and 7, and a digit
    // follows the blank, so the value grows to 19 bytes. In "1979-05-27 # note" it stays at 10.
    bool date = word.size() == 10 && word[4] == '-' && word[7] == '-';
    if (date && c() == ' ' && p_ + 1 < t_.size() && is_digit(t_[p_ + 1])) {
      ++p_;
      while (p_ < t_.size() && !stops_scalar(t_[p_])) ++p_;
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

// The result holds offsets and decoded copies, no views into text; the offsets fit only the exact
// text that was scanned.
Layout scan(std::string_view text) { return Scanner(text).run(); }

}  // namespace zn::tomledit
