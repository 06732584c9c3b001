/*
 * Matches the words of a command line against the definition in one pass from left to right. Each
 * word is taken as an option, a subcommand or a positional; values go through record into the
 * level of the current command, and a subcommand opens the next level in both the command path and
 * the tree of matches. A step that ends the matching fills the outcome and returns false. Once the
 * words are used up, finish checks what is missing and only then adds the defaults, so a default
 * cannot cause a conflict or count as a repetition.
 */
#include "cli/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "text/unicode.hpp"

namespace zn::cli {

namespace {

// The words after `help`. A lambda called on the spot sets the fields by name and still yields a
// compile-time constant. help_target looks the words up under this id.
constexpr ArgDef kHelpArgs[] = {[] {
  ArgDef words;
  words.id = "command";
  words.value_name = "COMMAND";
  words.multiple = true;
  return words;
}()};

constexpr CommandDef kHelpCommand = [] {
  CommandDef c;
  c.name = "help";
  c.about = "Print this message or the help of the given subcommand(s)";
  // Table keeps only a pointer, so the array must live as long as the command; a local one would
  // not do.
  c.args = kHelpArgs;
  return c;
}();

}  // namespace

// The matcher recognises help by this address, so every call must return the same object.
const CommandDef& help_command() { return kHelpCommand; }

namespace {

// How an argument is named in messages: "--fyi", "--hours HOURS", "TO", "MESSAGE...".
std::string label(const ArgDef& a) {
  std::string out(a.is_positional() ? a.value_name : a.long_name);
  if (a.is_positional() && a.multiple) out += "...";
  if (!a.is_positional() && !a.is_flag()) out.append(" ").append(a.value_name);
  return out;
}

// Command-line words may hold any bytes; messages repeat them as valid UTF-8.
std::string shown(std::string_view word) { return text::to_valid_utf8(word); }

bool is_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The digit test comes first, so "+24" passes while "+", "-1" and "1e3" do not. Fields::number
  // must be able to read whatever passes here, or an accepted word would throw later.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty when `value` suits `a`, else why not.
std::string check_value(const ArgDef& a, const std::string& value) {
  // A path skips every check below, the list of allowed values included.
  if (a.type == ValueType::Path) return {};
  // This message leaves the value out because it is not valid text; the messages after it can
  // quote the value directly.
  if (!text::is_valid_utf8(value)) return fmt::format("invalid value for '{}': it is not valid UTF-8", label(a));
  if (a.type == ValueType::Number && !is_decimal_u64(value)) {
    return fmt::format("invalid value '{}' for '{}': expected a whole number from 0 to 18446744073709551615",
                       value, label(a));
  }
  if (!a.allowed.empty() && std::find(a.allowed.begin(), a.allowed.end(), value) == a.allowed.end()) {
    return fmt::format("invalid value '{}' for '{}': possible values are {}", value, label(a),
                       fmt::join(a.allowed, ", "));
  }
  return {};
}

MatchedArg::Shape shape_of(const ArgDef& a) {
  // Tested before multiple, so that a repeatable flag keeps the Flag shape that Fields::flag asks
  // for.
  if (a.is_flag()) return MatchedArg::Shape::Flag;
  return a.multiple ? MatchedArg::Shape::Many : MatchedArg::Shape::One;
}

bool conflict(const ArgDef& a, const ArgDef& b) {
  auto names = [](const ArgDef& x, const ArgDef& y) {
    return std::find(x.conflicts_with.begin(), x.conflicts_with.end(), y.id) != x.conflicts_with.end();
  };
  // It is enough for one of the two to name the other in its definition.
  return names(a, b) || names(b, a);
}

// Holds the state of one matching run. path_ and the chain of matches starting at root_ grow
// together, one entry for each level. run moves the outcome out, so an object serves for a single
// run.
class Matcher {
 public:
  Matcher(const CommandDef& top, const std::vector<std::string>& args) : args_(args) {
    path_.push_back(&top);
    root_.name = std::string(top.name);
    // Points into this object, so a copied or moved Matcher would still write to the old one.
    level_ = &root_;
  }

  MatchOutcome run() {
    // The index is a member because option moves it on when it takes the next word as a value.
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& word = args_[i_];
      // Counted before the word is handled, so that subcommand can set the count back to 0 and
      // leave its own name out.
      ++words_here_;
      // Only the first "--" is a separator; after it every word is positional, a second "--" too,
      // and subcommands are no longer looked for. In `send bob -- --fyi` the last word is message
      // text. A lone "-" is an ordinary word at any point.
      if (!only_positional_ && word == "--") {
        only_positional_ = true;
      } else if (!only_positional_ && word.size() > 1 && word[0] == '-') {
        if (!option(word)) return std::move(out_);
      } else if (!cmd().subcommands.empty() && !only_positional_) {
        if (!subcommand(word)) return std::move(out_);
      } else {
        if (!positional(word)) return std::move(out_);
      }
    }
    return finish();
  }

 private:
  const CommandDef& cmd() const { return *path_.back(); }

  bool refuse(std::string message) {
    out_.kind = MatchOutcome::Kind::Refused;
    // The path as far as it was matched, so that the usage line shown belongs to the command that
    // refused the word.
    out_.path = path_;
    out_.message = std::move(message);
    return false;
  }

  bool stop(MatchOutcome::Kind kind) {
    out_.kind = kind;
    out_.path = path_;
    return false;
  }

  // Records one value (or one occurrence of a flag) of `a`, enforcing repetition and conflicts.
  bool record(const ArgDef& a, std::string value) {
    // Finding an entry means the argument was typed before, which holds only because defaults are
    // filled in after the last word.
    auto it = level_->args.find(a.id);
    if (it != level_->args.end() && !a.multiple) {
      return refuse(fmt::format("the argument '{}' cannot be used more than once", label(a)));
    }
    // Only arguments already recorded can clash. The order typed does not matter, because
    // whichever comes second finds the first.
    for (const auto& other : cmd().args) {
      if (&other != &a && conflict(a, other) && level_->args.count(other.id) != 0) {
        return refuse(fmt::format("the argument '{}' cannot be used with '{}'", label(a), label(other)));
      }
    }
    if (!a.is_flag()) {
      if (auto why = check_value(a, value); !why.empty()) return refuse(std::move(why));
    }
    // The first occurrence creates the entry; later ones of a repeatable argument add to its
    // values.
    MatchedArg& m = level_->args[std::string(a.id)];
    m.shape = shape_of(a);
    m.type = a.type;
    m.values.push_back(std::move(value));
    return true;
  }

  bool option(const std::string& word) {
    // run passes only words of two or more characters, so word[1] exists. Short options cannot be
    // joined: "-hV" is unexpected.
    if (word[1] != '-') {
      if (word == "-h") return stop(MatchOutcome::Kind::Help);
      if (word == "-V" && !cmd().version.empty()) return stop(MatchOutcome::Kind::Version);
      return unexpected(word);
    }
    // Splits at the first "=" only: "--from=a=b" gives the value "a=b", and "--from=" gives an
    // empty value, which differs from none.
    auto eq = word.find('=');
    std::string name = word.substr(0, eq);
    bool inline_value = eq != std::string::npos;
    bool is_help = name == "--help";
    bool is_version = name == "--version" && !cmd().version.empty();
    const ArgDef* def = cmd().find_long(name);
    if (is_help || is_version || (def != nullptr && def->is_flag())) {
      if (inline_value) {
        return refuse(fmt::format("unexpected value '{}' for '{}' found; it takes no value",
                                  shown(word.substr(eq + 1)), name));
      }
      // Help ends the matching at once, so missing required arguments do not matter; an error in
      // an earlier word has already been reported.
      if (is_help) return stop(MatchOutcome::Kind::Help);
      if (is_version) return stop(MatchOutcome::Kind::Version);
      return record(*def, "true");
    }
    if (def == nullptr) return unexpected(word);
    if (inline_value) return record(*def, word.substr(eq + 1));
    // The value is the next word, unless that word is itself an option.
    if (i_ + 1 >= args_.size()) {
      return refuse(fmt::format("a value is required for '{}' but none was supplied", label(*def)));
    }
    const std::string& next = args_[i_ + 1];
    // A lone "-" is taken as a value. Anything longer that starts with "-" must be joined with
    // "=", so that a forgotten value does not swallow the option after it.
    if (next.size() > 1 && next[0] == '-') {
      return refuse(fmt::format("a value is required for '{}' but none was supplied; to give '{}' as its value, "
                                "write '{}={}'",
                                label(*def), shown(next), name, shown(next)));
    }
    // Steps over the value, which run would otherwise read again as a word of its own.
    ++i_;
    return record(*def, next);
  }

  bool unexpected(const std::string& word) {
    bool takes_words = std::any_of(cmd().args.begin(), cmd().args.end(),
                                   [](const ArgDef& a) { return a.is_positional(); });
    // A word like "-5" may have been meant as a value; a long option name hardly ever is.
    if (takes_words && word[1] != '-') {
      return refuse(fmt::format("unexpected argument '{}' found; to use it as a value, put '--' before it",
                                shown(word)));
    }
    return refuse(fmt::format("unexpected argument '{}' found", shown(word)));
  }

  bool subcommand(const std::string& word) {
    // help is tested first and needs no entry in the definition, so it works at each level that
    // has subcommands.
    const CommandDef* sub = word == "help" ? &help_command() : cmd().find_subcommand(word);
    if (sub == nullptr) return refuse(fmt::format("unrecognized subcommand '{}'", shown(word)));
    path_.push_back(sub);
    level_->subcommand.push_back(ArgMatches{std::string(sub->name), {}, {}});
    // The pointer stays valid because a level gets at most one subcommand: once level_ has moved
    // down, the vector it came from is not added to again.
    level_ = &level_->subcommand.back();
    // Both counts belong to one level and start afresh for the subcommand.
    next_positional_ = 0;
    words_here_ = 0;
    return true;
  }

  bool positional(const std::string& word) {
    std::size_t seen = 0;
    for (const auto& a : cmd().args) {
      if (!a.is_positional()) continue;
      // Skips the positionals already filled. With TO and MESSAGE..., the first word fills TO and
      // raises next_positional_ to 1; the later words pass over TO and all go to MESSAGE. A
      // repeated positional never moves the count on, so it must be the last one defined.
      if (seen++ < next_positional_) continue;
      if (!a.multiple) ++next_positional_;
      return record(a, word);
    }
    return refuse(fmt::format("unexpected argument '{}' found", shown(word)));
  }

  MatchOutcome finish() {
    if (path_.back() == &help_command()) return help_target();
    std::vector<std::string> missing;
    for (const auto& a : cmd().args) {
      // Defaults are not filled in yet, so a required argument must be typed even if it has one.
      if (a.required && level_->args.count(a.id) == 0) missing.push_back(label(a));
    }
    if (missing.size() == 1) {
      refuse(fmt::format("the following required argument was not provided: {}", missing.front()));
      return std::move(out_);
    }
    if (!missing.empty()) {
      refuse(fmt::format("the following required arguments were not provided: {}", fmt::join(missing, ", ")));
      return std::move(out_);
    }
    // cmd() is the deepest command reached, so if it needs a subcommand, none was given.
    if (cmd().subcommand_required) {
      // Typed alone, the command shows what it can do; with arguments but no subcommand it is an error.
      if (words_here_ == 0) {
        stop(MatchOutcome::Kind::Help);
        out_.help_as_error = true;
      } else {
        refuse("a subcommand is required but one was not provided");
      }
      return std::move(out_);
    }
    // Starts at the top level, so commands above the last one get their defaults too.
    fill_defaults(root_, path_.begin());
    out_.kind = MatchOutcome::Kind::Matched;
    // level_ points into root_ and must not be used after this move.
    out_.matches = std::move(root_);
    out_.path = path_;
    return std::move(out_);
  }

  void fill_defaults(ArgMatches& m, CommandPath::const_iterator def) {
    for (const auto& a : (*def)->args) {
      if (a.default_value && m.args.count(a.id) == 0) {
        // A default does not pass through check_value. One that does not suit its type would only
        // fail when the matches are converted.
        m.args[std::string(a.id)] = MatchedArg{shape_of(a), a.type, {std::string(*a.default_value)}};
      }
    }
    // Steps down the matches and the path together, since entry n of the path defines level n of
    // the matches.
    if (!m.subcommand.empty()) fill_defaults(m.subcommand.front(), def + 1);
  }

  // `help WORDS...`: the help of the command those words name, below the one `help` was given to.
  MatchOutcome help_target() {
    // Drops help itself from the end: `agent help pair` has the path top, agent, help, so the
    // search for "pair" starts at agent.
    CommandPath target(path_.begin(), path_.end() - 1);
    // Without words there is no entry, and the target stays the command that help was given to.
    auto it = level_->args.find("command");
    if (it != level_->args.end()) {
      for (const auto& word : it->second.values) {
        const CommandDef* sub = word == "help" ? &help_command() : target.back()->find_subcommand(word);
        if (sub == nullptr) {
          // path_ still ends in help, so the usage line under this error is that of help.
          refuse(fmt::format("unrecognized subcommand '{}'", shown(word)));
          return std::move(out_);
        }
        target.push_back(sub);
      }
    }
    out_.kind = MatchOutcome::Kind::Help;
    out_.path = std::move(target);
    return std::move(out_);
  }

  const std::vector<std::string>& args_;
  std::size_t i_ = 0;
  CommandPath path_;
  ArgMatches root_;
  // The level being filled: root_ or a match nested in it.
  ArgMatches* level_;
  std::size_t next_positional_ = 0;
  // Words since the last subcommand name. A value taken by its option is not counted apart, which
  // is enough because finish only asks whether there were none.
  std::size_t words_here_ = 0;
  bool only_positional_ = false;
  MatchOutcome out_;
};

}  // namespace

// args must start after the program name, because its first word is already matched. The Matcher
// only refers to the list, which outlives it here.
MatchOutcome match_args(const CommandDef& top, const std::vector<std::string>& args) {
  return Matcher(top, args).run();
}

}  // namespace zn::cli
