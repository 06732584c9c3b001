#pragma once
// Internal: the storage behind a Document, shared by the parser and the reader.

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace zn::json::detail {

struct Tree {
  std::vector<Node> nodes;       // the root first
  std::vector<uint32_t> kids;    // each container's kids, one contiguous run per container
  std::vector<std::string> texts;  // decoded strings and keys
  std::vector<size_t> newlines;  // offsets of the line feeds of the text, ascending
  bool positions = true;         // false for a tree made from an nlohmann value

  std::span<const uint32_t> kids_of(const Node& n) const {
    if (n.count == 0) return {};
    return {kids.data() + n.bits, n.count};
  }
  const std::string& text(const Node& n) const { return texts[n.bits]; }
  const std::string& text(uint32_t node) const { return texts[nodes[node].bits]; }

  ParseError error_at(std::string message, size_t offset) const {
    if (!positions || offset == no_offset) return ParseError(std::move(message), offset);
    auto it = std::lower_bound(newlines.begin(), newlines.end(), offset);
    size_t line = 1 + static_cast<size_t>(it - newlines.begin());
    size_t column = it == newlines.begin() ? offset : offset - (*(it - 1) + 1);
    return ParseError(std::move(message), offset, line, column);
  }
};

// Builds the tree of `text`, of at most `max_values` values; throws ParseError.
void parse_into(Tree& tree, std::string_view text, size_t max_values);

}  // namespace zn::json::detail
