#include "util/text.hpp"

#include <vector>

#include "text/unicode.hpp"
#include "util/paths.hpp"

namespace zn::util {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The components of a path with empty and "." pieces dropped, each with the byte offset where it
// starts, so the rest of a path can be shown as it was written.
struct Piece {
  std::string_view text;
  std::size_t offset;
};

std::vector<Piece> pieces(std::string_view path) {
  std::vector<Piece> out;
  if (!path.empty() && path.front() == '/') out.push_back({"/", 0});
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view piece = path.substr(start, i - start);
    if (piece.empty() || (piece == "." && !out.empty())) continue;
    out.push_back({piece, start});
  }
  return out;
}

}  // namespace

std::string one_line(std::string_view input, std::size_t max_chars) {
  std::string spaced;
  spaced.reserve(input.size());
  std::size_t pos = 0;
  while (pos < input.size()) {
    const char32_t c = text::next_scalar(input, pos);
    text::append_utf8(spaced, is_control(c) ? U' ' : c);
  }
  std::string joined;
  for (const std::string_view piece : text::split_white_space(spaced)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return std::string(text::take_scalars(joined, max_chars));
}

std::string strip_control(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  std::size_t pos = 0;
  while (pos < input.size()) {
    const char32_t c = text::next_scalar(input, pos);
    if (is_control(c) && c != U'\t' && c != U'\n') continue;
    text::append_utf8(out, c);
  }
  return out;
}

std::string tilde_path(const std::filesystem::path& path) {
  const std::string text = text::to_valid_utf8(path.native());
  const std::string home = text::to_valid_utf8(home_dir().native());
  const auto p = pieces(text);
  const auto h = pieces(home);
  // An empty HOME would make every path "inside" it; show such paths as they are.
  if (h.empty() || p.size() < h.size()) return text;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (p[i].text != h[i].text) return text;
  }
  if (p.size() == h.size()) return "~";
  std::string_view rest = std::string_view(text).substr(p[h.size()].offset);
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  return "~/" + std::string(rest);
}

std::string shell_quote(const std::filesystem::path& program, std::string_view args) {
  const std::string text = text::to_valid_utf8(program.native());
  bool plain = true;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '/' || c == '-' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  std::string quoted;
  if (text.empty() || plain) {
    quoted = text;
  } else {
    quoted = "'";
    for (const char c : text) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    quoted += "'";
  }
  quoted += ' ';
  quoted += args;
  return quoted;
}

}  // namespace zn::util
