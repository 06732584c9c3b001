/*
 * Edits TOML by cutting and inserting bytes in the original text, so comments and formatting
 * outside the edit survive. The document is held in three matching forms: the text, the parsed
 * values that answer whether a path exists, and the scanned layout that tells at which byte
 * offsets it is written. remove() and set() look a path up in the values, find its place through
 * the layout, build a new string and pass it to replace_text(), which parses and scans it afresh.
 * References to sections and entries, and their offsets, hold only until that call.
 */
#include "tomledit/document.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "rt/error.hpp"

namespace zn::tomledit {

namespace {

// Compares whole keys, and a path counts as its own prefix; an empty prefix matches every path.
bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Path join(const Path& a, const Path& b) {
  Path out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Takes the keys from `from` up to but not including `to`.
Path slice(const Path& p, std::size_t from, std::size_t to) {
  return Path(p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(to));
}

toml::table parse_toml(const std::string& text) { return toml::parse(text); }

// Sections below an array of tables belong to its last element and have no plain path.
std::vector<bool> addressable_sections(const Layout& layout) {
  std::vector<bool> out;
  std::vector<Path> arrays;
  for (const auto& sec : layout.sections) {
    // Recorded before the test, so the array's own header is ruled out as well: with [[a]], [a.b]
    // and [c] the result is false, false, true.
    if (sec.array) arrays.push_back(sec.header);
    bool ok = sec.root || std::none_of(arrays.begin(), arrays.end(),
                                       [&](const Path& a) { return starts_with(sec.header, a); });
    out.push_back(ok);
  }
  return out;
}

using Visit = std::function<void(const Section&, const Entry&, const Path&)>;

void visit_inline(const Section& sec, const Entry& e, const Path& full, const Visit& f) {
  for (const auto& in : e.inner) {
    // A key may itself be dotted: `b.c` inside the inline table `a` gets the path a.b.c.
    Path inner_full = join(full, in.key);
    f(sec, in, inner_full);
    if (in.inline_table) visit_inline(sec, in, inner_full, f);
  }
}

// Every entry of an addressable section, inline-table contents included, with its full path.
void visit_entries(const Layout& layout, const Visit& f) {
  auto ok = addressable_sections(layout);
  for (std::size_t i = 0; i < layout.sections.size(); ++i) {
    if (!ok[i]) continue;
    const auto& sec = layout.sections[i];
    for (const auto& e : sec.entries) {
      Path full = join(sec.header, e.key);
      // Visitors may keep the address of an entry, since it refers into the layout and not to a
      // copy.
      f(sec, e, full);
      if (e.inline_table) visit_inline(sec, e, full, f);
    }
  }
}

using Cut = std::pair<std::size_t, std::size_t>;

// The parts of an inline table to cut so that the entries under `path` go and the commas stay right.
void inline_cuts(const Entry& table, const Path& full, const Path& path, std::vector<Cut>& cuts) {
  const auto& inner = table.inner;
  std::vector<bool> gone(inner.size(), false);
  long kept_last = -1;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    Path inner_full = join(full, inner[i].key);
    if (starts_with(inner_full, path)) {
      gone[i] = true;
      continue;
    }
    kept_last = static_cast<long>(i);
    // The path lies deeper, so this entry stays and only the inside of its own inline table is
    // cut.
    if (inner[i].inline_table && starts_with(path, inner_full)) inline_cuts(inner[i], inner_full, path, cuts);
  }
  if (std::none_of(gone.begin(), gone.end(), [](bool g) { return g; })) return;
  if (kept_last < 0) {
    // Nothing is left, so all between the braces goes, which leaves `{}`.
    cuts.emplace_back(table.open + 1, table.close);
    return;
  }
  // An entry before the last kept one goes together with the comma after it, a later one with the
  // comma before it. In `{ a = 1, b = 2, c = 3 }`, removing a cuts up to the start of b; removing
  // c cuts from the end of b's value, leaving `{ a = 1, b = 2 }`. Several removed entries at the
  // end give overlapping cuts with one start, which remove() merges.
  auto k = static_cast<std::size_t>(kept_last);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (!gone[i]) continue;
    if (i < k)
      cuts.emplace_back(inner[i].begin, inner[i + 1].begin);
    else
      cuts.emplace_back(inner[k].value_end, inner[i].value_end);
  }
}

bool blank_line_at(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  // The end of the text counts as blank; a carriage return does so only when a line feed follows.
  return pos >= text.size() || text[pos] == '\n' || (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n');
}

bool has_content(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// True when the text's last line (before its final line break) holds only blanks.
bool ends_with_blank_line(std::string_view text) {
  // "a = 1\n\n" has an empty last line and passes; "a = 1\n" has one line with content and does
  // not.
  if (text.empty() || text.back() != '\n') return false;
  auto body = text.substr(0, text.size() - 1);
  auto prev = body.rfind('\n');
  if (prev == std::string_view::npos) return false;
  return body.substr(prev + 1).find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string describe(const toml::parse_error& err) {
  const auto& at = err.source().begin;
  return fmt::format("{} at line {}, column {}", err.description(), at.line, at.column);
}

std::string where(const toml::node& node) {
  const auto& at = node.source().begin;
  return fmt::format("at line {}, column {}", at.line, at.column);
}

std::string_view kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "value";
  }
}

Document::Document(std::string text) {
  try {
    values_ = parse_toml(text);
  } catch (const toml::parse_error& err) {
    throw Error(describe(err));
  }
  // Scanned after the parse has accepted the text, and before the text is moved away.
  layout_ = scan(text);
  text_ = std::move(text);
}

void Document::replace_text(std::string next) {
  // All three forms are built in locals and moved in at the end, so an edit that does not parse
  // throws and leaves the document as it was.
  toml::table values;
  try {
    values = parse_toml(next);
  } catch (const toml::parse_error& err) {
    throw Error(fmt::format("the edit would leave invalid TOML: {}", describe(err)));
  }
  Layout layout = scan(next);
  text_ = std::move(next);
  values_ = std::move(values);
  layout_ = std::move(layout);
}

const toml::node* Document::find(const Path& path) const {
  // An empty path yields the root table, never null. Arrays are not stepped into, so a path that
  // leads through one is not found.
  const toml::node* node = &values_;
  for (const auto& key : path) {
    const auto* table = node->as_table();
    if (!table) return nullptr;
    node = table->get(key);
    if (!node) return nullptr;
  }
  return node;
}

bool Document::is_inline_table(const Path& path) const {
  bool found = false;
  visit_entries(layout_, [&](const Section&, const Entry& e, const Path& full) {
    if (e.inline_table && full == path) found = true;
  });
  return found;
}

void Document::check_addressable(const Path& path) const {
  // Only paths longer than the array's header are refused: the array as a whole can still be
  // removed or replaced.
  for (const auto& sec : layout_.sections)
    if (sec.array && path.size() > sec.header.size() && starts_with(path, sec.header))
      throw Error(fmt::format("`{}` lies in an array of tables, which this editor leaves alone", dotted(path)));
}

bool Document::remove(const Path& path) {
  if (path.empty()) throw Error("the document itself cannot be removed");
  if (!find(path)) return false;
  check_addressable(path);

  // One table can be written in several places, such as `[a]` and `[a.b]`, so cuts are gathered
  // from the whole layout before any text changes and its offsets stay valid.
  std::vector<Cut> cuts;
  auto ok = addressable_sections(layout_);
  const auto& secs = layout_.sections;
  for (std::size_t i = 0; i < secs.size(); ++i) {
    const auto& sec = secs[i];
    // Tested before `ok`, because removing an array of tables must also take its element headers
    // and the sections below them, which are not addressable.
    if (!sec.root && starts_with(sec.header, path)) {
      // The header through its last entry; comments after it may speak of what follows, so they stay.
      std::size_t end = sec.body_begin;
      for (const auto& line : sec.lines)
        if (line.kind == LineKind::entry) end = line.end;
      std::size_t begin = sec.begin;
      if (blank_line_at(text_, end) && i > 0) {
        // Blank lines on both sides would double up: take the ones before the header along.
        const auto& before = secs[i - 1].lines;
        for (auto it = before.rbegin(); it != before.rend() && it->kind == LineKind::blank && it->end == begin; ++it)
          begin = it->begin;
      }
      cuts.emplace_back(begin, end);
      continue;
    }
    if (!ok[i]) continue;
    // An entry at or below the path loses its whole lines; an inline table that holds the path
    // loses only the matching part.
    for (const auto& e : sec.entries) {
      Path full = join(sec.header, e.key);
      if (starts_with(full, path))
        cuts.emplace_back(e.line_begin, e.end);
      else if (e.inline_table && starts_with(path, full))
        inline_cuts(e, full, path, cuts);
    }
  }

  // `pos` is where the last cut ended. For cuts 10-20 and 10-30 the text up to 10 is copied, the
  // second only moves `pos` to 30, and copying resumes there.
  std::sort(cuts.begin(), cuts.end());
  std::string next;
  std::size_t pos = 0;
  for (const auto& [begin, end] : cuts) {
    if (end <= pos) continue;
    if (begin > pos) next.append(text_, pos, begin - pos);
    pos = std::max(pos, end);
  }
  next.append(text_, pos, std::string::npos);
  replace_text(std::move(next));
  return true;
}

std::size_t Document::insertion_point(const Section& sec) const {
  // `sec` must be an element of layout_.sections, not a copy, as its address tells whether it is
  // the last one. Blank lines at its end are stepped over, so a new key lands before them and the
  // gap to the next header stays.
  const auto& lines = sec.lines;
  std::size_t m = lines.size();
  while (m > 0 && lines[m - 1].kind == LineKind::blank) --m;
  // A comment block that touches the next header belongs to that header.
  bool last = &sec == &layout_.sections.back();
  if (m == lines.size() && !last)
    while (m > 0 && lines[m - 1].kind == LineKind::comment) --m;
  // No line is left to follow, so the key goes right where the body starts.
  if (m == 0) return sec.body_begin;
  return lines[m - 1].end;
}

void Document::insert_line(std::size_t at, const Section& sec, const Path& rel_key, std::string_view value) {
  const auto& nl = layout_.newline;
  std::string line;
  // A last line without a line break must be ended first, or the new key would be glued to it.
  if (at > 0 && text_[at - 1] != '\n' && !(sec.root && at == sec.body_begin)) line += nl;
  if (!sec.entries.empty()) {
    const auto& e = sec.entries.back();
    // Copies the indentation of the section's last entry.
    line.append(text_, e.line_begin, e.begin - e.line_begin);
  }
  line += fmt::format("{} = {}{}", dotted(rel_key), value, nl);
  std::string next = text_;
  next.insert(at, line);
  replace_text(std::move(next));
}

void Document::insert_inline(const Entry& table, const Path& rel_key, std::string_view value) {
  // `{}` becomes `{ k = 1 }`, and `{ a = 1 }` becomes `{ a = 1, k = 2 }`: the item goes right
  // behind the last value, before any space that precedes the brace.
  std::string item = fmt::format("{} = {}", dotted(rel_key), value);
  std::string next = text_;
  if (table.inner.empty())
    next.replace(table.open + 1, table.close - table.open - 1, fmt::format(" {} ", item));
  else
    next.insert(table.inner.back().value_end, ", " + item);
  replace_text(std::move(next));
}

void Document::set(const Path& path, std::string_view value) {
  if (path.empty()) throw Error("the document itself cannot be set");
  try {
    // Parsed alone as the value of one key, so bad text is reported as a bad value and not as a
    // failed edit. A value that carries a line break and `b = 2` gives two keys and is refused.
    auto probe = parse_toml(fmt::format("v = {}", value));
    if (probe.size() != 1) throw Error(fmt::format("not one TOML value: {}", value));
  } catch (const toml::parse_error& err) {
    throw Error(fmt::format("not a TOML value: {}", describe(err)));
  }
  check_addressable(path);

  if (find(path)) {
    const Entry* own = nullptr;
    visit_entries(layout_, [&](const Section&, const Entry& e, const Path& full) {
      if (full == path) own = &e;
    });
    if (own) {
      std::string next = text_;
      // Only the bytes of the value change; the key, its spacing and a comment behind it stay.
      next.replace(own->value_begin, own->value_end - own->value_begin, value);
      replace_text(std::move(next));
      return;
    }
    // This edit rebuilds the layout and may take the parent away too, so everything below looks
    // the path up again.
    remove(path);  // a table spread over headers or dotted keys
  }

  Path parent = slice(path, 0, path.size() - 1);
  Path key{path.back()};

  // The deepest table that exists on the way; what lies beyond it is created with the key.
  std::size_t have = parent.size();
  while (have > 0 && !find(slice(parent, 0, have))) --have;
  // Setting a.b.c when only `a` exists gives base `a` and, below, rest `b.c`. The loop stops at
  // the latest at the empty path, the root, so `node` is not null.
  Path base = slice(parent, 0, have);
  const toml::node* node = find(base);
  if (!node->is_table()) throw Error(fmt::format("`{}` is not a table", dotted(base)));
  Path rest = join(slice(parent, have, parent.size()), key);

  // An inline table (the base's own, or one that holds the base through dotted keys) takes the key inside.
  const Entry* holder = nullptr;
  Path holder_path;
  // The longest match wins, so the key goes into the innermost inline table around the base.
  visit_entries(layout_, [&](const Section&, const Entry& e, const Path& full) {
    if (e.inline_table && starts_with(base, full) && (!holder || full.size() > holder_path.size())) {
      holder = &e;
      holder_path = full;
    }
  });
  if (holder) {
    // The key is written relative to the holder: with `a = { b.c = 1 }`, setting a.b.d adds `b.d`
    // inside the braces of a.
    insert_inline(*holder, join(slice(base, holder_path.size(), base.size()), rest), value);
    return;
  }

  // The parent exists in full, so the key joins it where it is written: at the root, under its own
  // header, or beside its dotted keys.
  if (have == parent.size()) {
    if (base.empty()) {
      const auto& root = layout_.sections.front();
      insert_line(insertion_point(root), root, key, value);
      return;
    }
    auto ok = addressable_sections(layout_);
    for (std::size_t i = 0; i < layout_.sections.size(); ++i) {
      const auto& sec = layout_.sections[i];
      if (ok[i] && !sec.root && !sec.array && sec.header == base) {
        insert_line(insertion_point(sec), sec, key, value);
        return;
      }
    }
    // A table made by dotted keys grows by one more dotted key after its last one.
    const Section* in = nullptr;
    const Entry* last = nullptr;
    // With `t.x = 1` under `[s]`, setting s.t.y finds that entry and adds `t.y` below it. The
    // header must be shorter than the base so that the rest can be written as a dotted key, and
    // the entry furthest down wins.
    visit_entries(layout_, [&](const Section& sec, const Entry& e, const Path& full) {
      if (e.statement && full.size() > base.size() && starts_with(full, base) && sec.header.size() < base.size() &&
          (!last || e.end > last->end)) {
        in = &sec;
        last = &e;
      }
    });
    if (last) {
      insert_line(last->end, *in, join(slice(base, in->header.size(), base.size()), key), value);
      return;
    }
  }

  // A new table, after everything else.
  const auto& nl = layout_.newline;
  // Also reached when the parent exists only through deeper headers: with `[a.b]` alone, setting
  // a.k appends a header `[a]`, which TOML allows after its subtable.
  std::string next = text_;
  if (!next.empty() && next.back() != '\n') next += nl;
  // Keeps one blank line before the new header: "x = 1" without a line break gets one to end the
  // line and one more for the gap.
  if (has_content(next) && !ends_with_blank_line(next)) next += nl;
  next += fmt::format("[{}]{}{} = {}{}", dotted(parent), nl, dotted(key), value, nl);
  replace_text(std::move(next));
}

}  // namespace zn::tomledit
