#pragma once
// The layout of a TOML text: where each header, key-value line, comment and blank line sits, so that an
// edit can splice the text and leave every other byte alone. The text is valid TOML (toml++ checked it
// first); the scanner only finds positions and decodes keys.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tomledit/quote.hpp"

namespace zn::tomledit {

// One key = value, on its own line(s) or inside an inline table.
struct Entry {
  Path key;                  // as written, relative to the table that holds it
  std::size_t line_begin = 0;  // start of its line (the key's start inside an inline table)
  std::size_t begin = 0;       // the key's first character
  std::size_t value_begin = 0, value_end = 0;
  std::size_t end = 0;  // after the line's comment and line break (value_end inside an inline table)
  bool statement = false;  // on lines of its own (not inside an inline table)
  bool inline_table = false;
  std::size_t open = 0, close = 0;  // the braces of an inline-table value
  std::vector<Entry> inner;         // the entries of an inline-table value
};

enum class LineKind { blank, comment, entry };

struct Line {
  LineKind kind;
  std::size_t begin, end;  // end is after the line break (an entry's last line for multi-line values)
  int entry = -1;          // index into Section::entries
};

// The text from one header up to the next (the root section holds what comes before the first header).
struct Section {
  bool root = true;
  bool array = false;  // [[header]]
  Path header;
  std::size_t begin = 0;       // start of the header line
  std::size_t body_begin = 0;  // after the header line
  std::size_t end = 0;         // where the next header line starts
  std::vector<Line> lines;
  std::vector<Entry> entries;
};

struct Layout {
  std::vector<Section> sections;
  std::string newline = "\n";  // the document's own line break: that of its first line
};

// Throws zn::Error on text the scanner cannot follow (it never should on valid TOML).
Layout scan(std::string_view text);

}  // namespace zn::tomledit
