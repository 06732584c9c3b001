// The syntax pass: one JSON value into a tree, with the offsets every later error needs. A position is
// the count of bytes consumed, the offending byte included; at the end of the text it is the length.

#include <bit>
#include <charconv>
#include <cmath>

#include "json/tree.hpp"
#include "os/chars.hpp"
#include "text/unicode.hpp"

namespace zn::json::detail {
namespace {

// A recursive descent parser: run reads the one top value, value picks a routine by the first
// byte, and array and object call value again for what they hold. The routines share the cursor
// p_, which they find at the first byte of their part and leave just past its last. A fault throws
// out of the whole descent through fail, leaving the tree partly filled.
class Parser {
 public:
  Parser(Tree& tree, std::string_view text, size_t max_values) : t_(tree), s_(text), max_values_(max_values) {
    // Every value but the first follows one of , : [ { so this bounds the node count; reserving it
    // spares the moves of a growing vector.
    size_t bound = 1;
    for (size_t i = 0; i < s_.size(); ++i) {
      char c = s_[i];
      if (c == '\n') t_.newlines.push_back(i);
      // "[1,2]" gives 1 + 2 = 3, the array and its two numbers. Such characters inside strings
      // only raise the bound. Comparing max_values_ with bound / 2 before doubling it keeps the
      // capped size from overflowing.
      bound += c == ',' || c == ':' || c == '[' || c == '{';
    }
    // (an object's keys are nodes too: at most one per value)
    t_.nodes.reserve(max_values_ < bound / 2 ? 2 * max_values_ + 1 : bound);
  }

  // Blank text fails inside value, and anything but white space after the value is refused. The
  // top value's node is added first, which is why the reader finds the root at index 0.
  void run() {
    skip_ws();
    value(0);
    skip_ws();
    if (p_ < s_.size()) fail("trailing characters", p_ + 1);
  }

 private:
  [[noreturn]] void fail(std::string msg, size_t offset) { throw t_.error_at(std::move(msg), offset); }
  [[noreturn]] void eof(const char* what) { fail(what, s_.size()); }

  bool at_end() const { return p_ >= s_.size(); }
  void skip_ws() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }

  // Hands out an index and not a reference, because a later add may move the nodes. Code that
  // parses kids must look its node up again by index afterwards.
  uint32_t add(Kind kind, size_t start) {
    t_.nodes.emplace_back();
    t_.nodes.back().kind = kind;
    t_.nodes.back().start = start;
    return static_cast<uint32_t>(t_.nodes.size() - 1);
  }

  // p_ at the first byte of a value (white space skipped).
  uint32_t value(int depth) {
    if (at_end()) eof("EOF while parsing a value");
    // Counted before a node is made, so exactly max_values_ values pass. Object keys go straight
    // to string_node and do not count: {"a":1} is two values.
    if (++values_ > max_values_) fail("more than " + std::to_string(max_values_) + " values", p_ + 1);
    char c = s_[p_];
    switch (c) {
      case 'n': return literal("null", Kind::null, false);
      case 't': return literal("true", Kind::boolean, true);
      case 'f': return literal("false", Kind::boolean, false);
      case '"': return string_node();
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("expected value", p_ + 1);
    }
  }

  // Compares byte by byte so that the error names the first wrong byte: "nxll" at the start of the
  // text fails at offset 2, while "nul" is an early end. What follows the word is left for the
  // caller to judge.
  uint32_t literal(std::string_view word, Kind kind, bool b) {
    size_t start = p_;
    for (size_t i = 0; i < word.size(); ++i) {
      if (p_ >= s_.size()) eof("EOF while parsing a value");
      if (s_[p_] != word[i]) fail("expected ident", p_ + 1);
      ++p_;
    }
    uint32_t id = add(kind, start);
    t_.nodes[id].b = b;
    t_.nodes[id].end = p_;
    return id;
  }

  uint32_t string_node() {
    // Added before the text is read, so that start is the opening quote; string itself adds no
    // nodes.
    uint32_t id = add(Kind::string, p_);
    std::string s = string();
    // For a string, bits is the index of its decoded text in texts.
    t_.nodes[id].bits = t_.texts.size();
    t_.texts.push_back(std::move(s));
    t_.nodes[id].end = p_;
    return id;
  }

  // Moves the kids gathered since `mark` to the tree, as the container's contiguous run.
  void close(uint32_t id, size_t mark) {
    auto& n = t_.nodes[id];
    n.end = p_;
    // An object's count takes in keys and values, so {"a":1} has 2.
    n.count = static_cast<uint32_t>(scratch_.size() - mark);
    if (n.count == 0) return;
    // Inner containers close first and take their kids off scratch_, so each run stays unbroken.
    // For [1,[2]] the nodes are 0 outer, 1, 2 inner and 3; the inner array moves 3 to kids[0],
    // then the outer one moves 1 and 2 to kids[1] and kids[2].
    n.bits = t_.kids.size();
    t_.kids.insert(t_.kids.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(mark), scratch_.end());
    // Keeps what lies below the mark: the kids of the enclosing containers, which are still being
    // gathered.
    scratch_.resize(mark);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void digits() {
    while (p_ < s_.size() && digit(s_[p_])) ++p_;
  }

  uint32_t number() {
    size_t start = p_;
    bool neg = s_[p_] == '-';
    if (neg) ++p_;
    if (at_end()) eof("EOF while parsing a value");
    if (s_[p_] == '0') {
      ++p_;
      // A zero may not lead other digits: "01" fails at its second byte.
      if (p_ < s_.size() && digit(s_[p_])) fail("invalid number", p_ + 1);
    } else if (digit(s_[p_])) {
      digits();
    } else {
      fail("invalid number", p_ + 1);
    }
    bool is_float = false;
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (at_end()) eof("EOF while parsing a value");
      if (!digit(s_[p_])) fail("invalid number", p_ + 1);
      digits();
      is_float = true;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (at_end()) eof("EOF while parsing a value");
      if (!digit(s_[p_])) fail("invalid number", p_ + 1);
      digits();
      is_float = true;
    }
    std::string_view text = s_.substr(start, p_ - start);
    // The kind is provisional; the paths below change it for a negative integer or a float. The
    // reference stays good because no node is added before the return.
    uint32_t id = add(Kind::uinteger, start);
    auto& n = t_.nodes[id];
    n.end = p_;
    if (!is_float) {
      const char* b = text.data();
      const char* e = text.data() + text.size();
      if (!neg) {
        uint64_t u = 0;
        auto r = std::from_chars(b, e, u);
        // An integer too large for 64 bits does not fail here but falls through to the double
        // below, so 18446744073709551616 becomes a float.
        if (r.ec == std::errc() && r.ptr == e) {
          n.bits = u;
          return id;
        }
      } else {
        int64_t i = 0;
        auto r = std::from_chars(b, e, i);
        // "-0" is kept as a float, as a negative zero.
        if (r.ec == std::errc() && r.ptr == e && i != 0) {
          n.kind = Kind::sinteger;
          // Stored as two's complement in the unsigned field, so -1 has every bit set.
          n.bits = static_cast<uint64_t>(i);
          return id;
        }
      }
    }
    double d = 0;
    auto r = os::parse_double(text.data(), text.data() + text.size(), d);
    // Values that do not fit a double, such as 1e400, are refused, so no infinity gets into the
    // tree.
    if (r.ec != std::errc() || !std::isfinite(d)) fail("number out of range", p_);
    n.kind = Kind::floating;
    n.bits = std::bit_cast<uint64_t>(d);
    return id;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits, so "00e9" gives 233, and leaves p_ after the last one. An error the
  // caller then raises at p_ thus points at that last digit.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) eof("EOF while parsing a string");
      int h = hexval(s_[p_]);
      if (h < 0) fail("invalid escape", p_ + 1);
      v = v * 16 + static_cast<unsigned>(h);
      ++p_;
    }
    return v;
  }

  // One raw UTF-8 sequence starting at p_ (its first byte >= 0x80), copied when well formed.
  void utf8_sequence(std::string& out) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s_[i]); };
    unsigned char c = byte(p_);
    size_t len;
    uint32_t cp;
    // C0 and C1 could only start an overlong form and F5 and up lie beyond U+10FFFF, so they are
    // refused at once. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      fail("invalid unicode code point", p_ + 1);
    }
    for (size_t i = 1; i < len; ++i) {
      if (p_ + i >= s_.size()) eof("EOF while parsing a string");
      unsigned char k = byte(p_ + i);
      if ((k & 0xC0) != 0x80) fail("invalid unicode code point", p_ + i + 1);
      cp = (cp << 6) | (k & 0x3F);
    }
    // Refuses code points written longer than needed, surrogates and values past U+10FFFF.
    // Two-byte forms need no such test, since starting at C2 they are at least U+0080.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      fail("invalid unicode code point", p_ + len);
    // The checked bytes are copied as they are; p_ has not moved until now, so the offsets above
    // count from the first byte.
    out.append(s_.substr(p_, len));
    p_ += len;
  }

  // p_ at the opening quote; leaves p_ after the closing one.
  std::string string() {
    std::string out;
    ++p_;
    for (;;) {
      if (at_end()) eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
      if (c >= 0x80) {
        utf8_sequence(out);
        continue;
      }
      if (c != '\\') {
        // A run of plain ASCII goes in at once.
        size_t run = p_ + 1;
        // Stops at whatever the outer loop handles itself: the quote, a backslash, control
        // characters and bytes from 0x80.
        while (run < s_.size()) {
          auto k = static_cast<unsigned char>(s_[run]);
          if (k == '"' || k == '\\' || k < 0x20 || k >= 0x80) break;
          ++run;
        }
        out.append(s_.data() + p_, run - p_);
        p_ = run;
        continue;
      }
      ++p_;
      if (at_end()) eof("EOF while parsing a string");
      // p_ moves past the escape letter here, so the default case reports p_ without adding 1.
      char e = s_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("invalid unicode code point", p_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) eof("EOF while parsing a string");
            if (s_[p_] != '\\') fail("lone leading surrogate in hex escape", p_ + 1);
            ++p_;
            if (at_end()) eof("EOF while parsing a string");
            if (s_[p_] != 'u') fail("lone leading surrogate in hex escape", p_ + 1);
            ++p_;
            uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape", p_);
            // Joins the two 10-bit halves: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: fail("invalid escape", p_);
      }
    }
  }

  uint32_t array(int depth) {
    // The outermost container has depth 1, so at most max_depth - 1 may be nested. This also
    // bounds the recursion of value.
    if (depth >= max_depth) fail("recursion limit exceeded", p_ + 1);
    uint32_t id = add(Kind::array, p_);
    // Kids of the enclosing containers lie below this mark; close takes only what is above it.
    size_t mark = scratch_.size();
    ++p_;
    skip_ws();
    if (at_end()) eof("EOF while parsing a list");
    if (s_[p_] == ']') {
      ++p_;
      close(id, mark);
      return id;
    }
    for (;;) {
      uint32_t kid = value(depth);
      // Pushed only after value has returned, when an inner container has already cleared its own
      // kids off scratch_.
      scratch_.push_back(kid);
      skip_ws();
      if (at_end()) eof("EOF while parsing a list");
      char c = s_[p_];
      if (c == ']') {
        ++p_;
        close(id, mark);
        return id;
      }
      if (c != ',') fail("expected `,` or `]`", p_ + 1);
      ++p_;
      skip_ws();
      if (at_end()) eof("EOF while parsing a value");
      // Checked here because value would call the bracket "expected value" instead.
      if (s_[p_] == ']') fail("trailing comma", p_ + 1);
    }
  }

  uint32_t object(int depth) {
    if (depth >= max_depth) fail("recursion limit exceeded", p_ + 1);
    uint32_t id = add(Kind::object, p_);
    size_t mark = scratch_.size();
    ++p_;
    skip_ws();
    if (at_end()) eof("EOF while parsing an object");
    if (s_[p_] == '}') {
      ++p_;
      close(id, mark);
      return id;
    }
    for (;;) {
      // p_ is inside the text here: the end was checked before the loop and again after each
      // comma.
      if (s_[p_] != '"') fail("key must be a string", p_ + 1);
      uint32_t key = string_node();
      skip_ws();
      if (at_end()) eof("EOF while parsing an object");
      if (s_[p_] != ':') fail("expected `:`", p_ + 1);
      ++p_;
      skip_ws();
      uint32_t val = value(depth);
      // Key and value go in as a pair, so readers can step through an object's kids by two.
      // Repeated keys are kept; it is up to the reader to refuse them or choose one.
      scratch_.push_back(key);
      scratch_.push_back(val);
      skip_ws();
      if (at_end()) eof("EOF while parsing an object");
      char c = s_[p_];
      if (c == '}') {
        ++p_;
        close(id, mark);
        return id;
      }
      if (c != ',') fail("expected `,` or `}`", p_ + 1);
      ++p_;
      skip_ws();
      if (at_end()) eof("EOF while parsing a value");
      if (s_[p_] == '}') fail("trailing comma", p_ + 1);
    }
  }

  Tree& t_;
  std::string_view s_;
  size_t p_ = 0;
  size_t max_values_;
  size_t values_ = 0;
  std::vector<uint32_t> scratch_;  // kids of the containers still open, innermost last
};

}  // namespace

// The tree must come in empty, or the root would not be node 0. A ParseError leaves it half built.
void parse_into(Tree& tree, std::string_view text, size_t max_values) { Parser(tree, text, max_values).run(); }

}  // namespace zn::json::detail
