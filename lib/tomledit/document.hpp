#pragma once
// A TOML document that can be edited without disturbing what the edit does not touch: comments, blank
// lines, key order, quoting, CRLF line breaks and a missing final line break all stay as they were.
// The text is checked with toml++ when it is read and again after every edit; an edit that would leave
// invalid TOML throws and changes nothing.
//
// Keys are addressed by path (one element per table level). A table may be written as a [header], as an
// inline table, through dotted keys, or implied by a sub-table's header; the editor finds each form.
// Tables inside arrays of tables ([[x]]) are left alone: editing there throws.

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "tomledit/quote.hpp"
#include "tomledit/scan.hpp"

namespace zn::tomledit {

class Document {
 public:
  // Throws zn::Error with toml++'s message and position when the text is not valid TOML.
  explicit Document(std::string text);

  const std::string& text() const { return text_; }
  // The parsed values of the current text.
  const toml::table& values() const { return values_; }

  // The node at path, or nullptr when missing. An empty path is the document itself.
  const toml::node* find(const Path& path) const;
  // True when path holds a table written inline ({ ... }).
  bool is_inline_table(const Path& path) const;

  // Removes the key at path: a value, or a table with everything in it (its headers, its dotted keys and
  // its sub-tables). False when there is no such key.
  bool remove(const Path& path);

  // Sets the key at path to `value`, a TOML value as text ("off" in quotes, 42, [1, 2], { a = 1 }).
  // An existing value is replaced where it stands; a new key becomes the last entry of its table; a
  // missing table is created, as a new [header] after everything else.
  void set(const Path& path, std::string_view value);
  void set_string(const Path& path, std::string_view text) { set(path, quote_string(text)); }

 private:
  struct Where;
  void replace_text(std::string next);
  void check_addressable(const Path& path) const;
  std::size_t insertion_point(const Section& sec) const;
  void insert_line(std::size_t at, const Section& sec, const Path& rel_key, std::string_view value);
  void insert_inline(const Entry& table, const Path& rel_key, std::string_view value);

  std::string text_;
  toml::table values_;
  Layout layout_;
};

// toml++'s parse error as one line: its description, then where it lies.
std::string describe(const toml::parse_error& err);
// "at line L, column C": where a node of a parsed document stood.
std::string where(const toml::node& node);
// The node's type in error texts: "string", "integer", "table" ...
std::string_view kind_name(const toml::node& node);

}  // namespace zn::tomledit
