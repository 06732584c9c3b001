#pragma once
// The command-line definition as data: every command, its arguments, their help texts, defaults,
// allowed values and relations. The matcher (parser.hpp) and the help pages (help.hpp) both read it,
// so what is accepted and what help shows cannot drift apart.

#include <optional>
#include <string>
#include <vector>

namespace zn::main {

enum class ValueType {
  Text,    // must be valid UTF-8
  Number,  // decimal digits with an optional leading "+", 0 to 2^64-1
  Path,    // taken byte for byte
};

struct ArgDef {
  std::string id;          // the field it fills: "reply_to"
  std::string long_name;   // "--reply-to"; empty for a positional
  std::string value_name;  // "REPLY_TO"; empty for a flag
  std::string help;        // may be empty
  ValueType type = ValueType::Text;
  bool required = false;
  // A positional that takes every remaining word, or an option that may be repeated.
  bool multiple = false;
  std::optional<std::string> default_value;
  std::vector<std::string> allowed;         // empty: any value
  std::vector<std::string> conflicts_with;  // ids of arguments of the same command

  bool is_positional() const { return long_name.empty(); }
  bool is_flag() const { return !is_positional() && value_name.empty(); }
};

struct CommandDef {
  std::string name;
  std::string about;       // one line in the command list; first paragraph of its help
  std::string after_help;  // closing paragraph of its help
  std::string version;     // non-empty: the command answers -V and --version
  bool hidden = false;     // left out of the parent's help, still accepted
  bool subcommand_required = false;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;

  const CommandDef* find_subcommand(std::string_view name) const;
  const ArgDef* find_long(std::string_view long_name) const;
  const ArgDef* find_arg(std::string_view id) const;
};

// The top-level command with all 28 subcommands (build_cli).
CommandDef cli_command();
// `top` with the 28 subcommands added, in help order, each with its arguments in field order.
CommandDef build_cli(CommandDef top);

}  // namespace zn::main
