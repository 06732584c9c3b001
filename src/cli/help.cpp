/*
 * Builds help pages, usage lines, the version line and refusal messages as strings; nothing is
 * printed here. A command path runs from the top command down to the one concerned: its names open
 * the usage line, and its last entry supplies the arguments and subcommands, so a path must hold
 * at least one command. help_text gathers label and text pairs as rows, and section lays them out
 * in two columns with the help of wrap. Widths are counted in terminal columns, not bytes, so that
 * wide characters line up too.
 */
#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "text/unicode.hpp"

namespace zn::cli {
namespace {

// Help pages are wrapped to this many columns so they read well in an ordinary terminal and do
// not depend on its size.
constexpr std::size_t kWidth = 80;
// Spaces in front of a label, and between the widest label of a section and its texts.
constexpr std::size_t kIndent = 2;
constexpr std::size_t kGap = 2;

// Terminal columns of `s`: wide and full-width characters (Hangul, ideographs) take two.
std::size_t columns(std::string_view s) {
  std::size_t cols = 0;
  // The loop has no step of its own: next_scalar moves pos past the character it reads.
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = text::next_scalar(s, pos);
    auto width = static_cast<UEastAsianWidth>(u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH));
    cols += (width == U_EA_WIDE || width == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return cols;
}

struct Row {
  std::string label;
  std::string text;
};

std::string command_words(const CommandPath& path) {
  std::string out;
  for (const CommandDef* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

// Greedy word wrap of `text` into lines of at most `width` columns (a longer word stands alone).
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_cols = 0;
  std::size_t start = 0;
  // An empty text gives one empty word and so no lines at all, which section relies on. With width
  // 10, "ab cde fghij" puts "ab cde" (6 columns) on the first line; adding "fghij" would make 6 +
  // 1 + 5 = 12, so it starts the second.
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    std::size_t cols = columns(word);
    if (!line.empty() && line_cols + 1 + cols > width) {
      lines.push_back(std::move(line));
      // A moved-from string has no guaranteed content, so it is cleared before it is used again.
      line.clear();
      line_cols = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++line_cols;
    }
    line += word;
    line_cols += cols;
    start = end + 1;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

void section(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t label_cols = 0;
  for (const auto& r : rows) label_cols = std::max(label_cols, columns(r.label));
  std::size_t text_col = kIndent + label_cols + kGap;
  // The text column gets what the labels leave of the 80 columns, but at least 30. A widest label
  // of 20 puts the text at column 24 and leaves 56; one of 60 puts it at 64, and lines may then
  // run past 80.
  std::size_t text_width = kWidth > text_col + 30 ? kWidth - text_col : 30;
  out += fmt::format("\n{}:\n", title);
  for (const auto& r : rows) {
    std::string line = std::string(kIndent, ' ') + r.label;
    auto lines = wrap(r.text, text_width);
    // A row without text prints its label alone, with no padding after it.
    if (lines.empty()) {
      out += line + "\n";
      continue;
    }
    // Pads by columns, since a std::string width would count the bytes of a label.
    line += std::string(text_col - kIndent - columns(r.label), ' ');
    out += line + lines.front() + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(text_col, ' ') + lines[i] + "\n";
  }
}

std::string arg_text(const ArgDef& a) {
  std::string text(a.help);
  auto add = [&text](const std::string& more) {
    if (!text.empty()) text += ' ';
    text += more;
  };
  // Notes follow the help text, each after one space; without a help text the first note starts
  // the string.
  if (a.default_value) add(fmt::format("[default: {}]", *a.default_value));
  if (!a.allowed.empty()) add(fmt::format("[possible values: {}]", fmt::join(a.allowed, ", ")));
  return text;
}

std::string positional_usage(const ArgDef& a) {
  const std::string name(a.value_name);
  // The brackets go inside the dots: an optional repeated TO reads "[TO]...", a required one
  // "TO...".
  if (a.multiple) return a.required ? name + "..." : "[" + name + "]...";
  return a.required ? name : "[" + name + "]";
}

}  // namespace

std::string usage_line(const CommandPath& path) {
  const CommandDef& cmd = *path.back();
  // Every command has at least -h.
  std::string out = command_words(path) + " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (a.is_positional()) out += " " + positional_usage(a);
  }
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " COMMAND" : " [COMMAND]";
  return out;
}

std::string help_text(const CommandPath& path) {
  const CommandDef& cmd = *path.back();
  std::string out;
  if (!cmd.about.empty()) {
    for (const auto& line : wrap(cmd.about, kWidth)) out += line + "\n";
    out += "\n";
  }
  out += "Usage: " + usage_line(path) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<Row> rows;
    for (const auto& sub : cmd.subcommands) {
      if (!sub.hidden) rows.push_back({std::string(sub.name), std::string(sub.about)});
    }
    // help is not part of the definition's tables, so it is added by hand, after the visible
    // subcommands.
    rows.push_back({std::string(help_command().name), std::string(help_command().about)});
    section(out, "Commands", rows);
  }

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const auto& a : cmd.args) {
    if (a.is_positional()) {
      positionals.push_back({positional_usage(a), arg_text(a)});
    } else {
      // The four spaces stand where "-h, " stands in the rows below, so that all long names start
      // in the same column.
      std::string name = "    " + std::string(a.long_name);
      if (!a.is_flag()) name.append(" ").append(a.value_name);
      options.push_back({std::move(name), arg_text(a)});
    }
  }
  options.push_back({"-h, --help", "Print help"});
  // The matcher accepts the version options under this same condition; change both together.
  if (!cmd.version.empty()) options.push_back({"-V, --version", "Print version"});
  section(out, "Arguments", positionals);
  section(out, "Options", options);

  if (!cmd.after_help.empty()) {
    out += "\n";
    for (const auto& line : wrap(cmd.after_help, kWidth)) out += line + "\n";
  }
  return out;
}

std::string version_text(const CommandDef& top) {
  std::string out(top.name);
  out.append(" ").append(top.version).append("\n");
  return out;
}

std::string refusal_text(const CommandPath& path, std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, run '{} --help'.\n", message,
                     usage_line(path), command_words(path));
}

}  // namespace zn::cli
