#pragma once
// The command-line definition as data: every command, its arguments, their help texts, defaults,
// allowed values and relations. The matcher (parser.hpp) and the help pages (help.hpp) both read it,
// so what is accepted and what help shows cannot drift apart. It is constant data, built by the
// compiler: every start of the program reads it, and building it from strings at each start cost a
// short command a tenth of its run.

#include <cstddef>
#include <optional>
#include <string_view>

namespace zn::cli {

enum class ValueType {
  Text,    // must be valid UTF-8
  Number,  // decimal digits with an optional leading "+", 0 to 2^64-1
  Path,    // taken byte for byte
};

// A read-only view of a constant array. (std::span may not name a type still incomplete, as a
// command's own subcommands are.)
template <typename T>
struct Table {
  const T* items = nullptr;
  std::size_t count = 0;

  constexpr Table() = default;
  template <std::size_t N>
  constexpr Table(const T (&array)[N]) : items(array), count(N) {}

  constexpr const T* begin() const { return items; }
  constexpr const T* end() const { return items + count; }
  constexpr std::size_t size() const { return count; }
  constexpr bool empty() const { return count == 0; }
  constexpr const T& operator[](std::size_t i) const { return items[i]; }
  constexpr const T& front() const { return items[0]; }
};

struct ArgDef {
  std::string_view id;          // the field it fills: "reply_to"
  std::string_view long_name;   // "--reply-to"; empty for a positional
  std::string_view value_name;  // "REPLY_TO"; empty for a flag
  std::string_view help;        // may be empty
  ValueType type = ValueType::Text;
  bool required = false;
  // A positional that takes every remaining word, or an option that may be repeated.
  bool multiple = false;
  std::optional<std::string_view> default_value;
  Table<std::string_view> allowed;         // empty: any value
  Table<std::string_view> conflicts_with;  // ids of arguments of the same command

  constexpr bool is_positional() const { return long_name.empty(); }
  constexpr bool is_flag() const { return !is_positional() && value_name.empty(); }
};

struct CommandDef {
  std::string_view name;
  std::string_view about;       // one line in the command list; first paragraph of its help
  std::string_view after_help;  // closing paragraph of its help
  std::string_view version;     // non-empty: the command answers -V and --version
  bool hidden = false;          // left out of the parent's help, still accepted
  bool subcommand_required = false;
  Table<ArgDef> args;
  Table<CommandDef> subcommands;

  const CommandDef* find_subcommand(std::string_view name) const;
  const ArgDef* find_long(std::string_view long_name) const;
  const ArgDef* find_arg(std::string_view id) const;
};

// The top-level command with all 28 subcommands, in help order, each with its arguments in field order.
const CommandDef& cli_command();

}  // namespace zn::cli
