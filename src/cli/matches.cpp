/*
 * Converts the matcher's result, which holds values as strings under argument ids, into the typed
 * Cli record. cli_from_matches takes the chosen subcommand, command picks the record type by its
 * name, and agent_command does the same one level lower. Values are read through Fields, whose
 * getters each state the shape and type they need, so that a definition that disagrees ends in an
 * error. The names and ids written here must equal those in the definition.
 */
#include "cli/matches.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>

#include "rt/error.hpp"

namespace zn::cli {
namespace {

const char* shape_word(MatchedArg::Shape s) {
  switch (s) {
    case MatchedArg::Shape::Flag:
      return "a flag";
    case MatchedArg::Shape::One:
      return "one value";
    case MatchedArg::Shape::Many:
      return "a list of values";
  }
  // Reached only by a value outside the enumeration; having no default case lets a compiler warn
  // when a new shape lacks a word.
  return "?";
}

const char* type_word(ValueType t) {
  switch (t) {
    case ValueType::Text:
      return "text";
    case ValueType::Number:
      return "a number";
    case ValueType::Path:
      return "a path";
  }
  return "?";
}

// For an argument that is present but cannot fill its field; one that is absent is reported
// through missing.
Error mismatch(std::string_view id, std::string cause) {
  return Error(fmt::format("Mismatch between definition and access of `{}`. {}", id, cause));
}

// Reads the fields of one command's matches under their ids, checking each against the shape and
// type the field needs.
class Fields {
 public:
  // Keeps a reference, so the matches must outlive this object.
  explicit Fields(const ArgMatches& m) : m_(m) {}

  bool flag(std::string_view id) const {
    // No type is asked for, because a flag has no value of its own. Being present is what counts;
    // the stored word is not looked at.
    const MatchedArg* a = find(id, MatchedArg::Shape::Flag, std::nullopt);
    return a != nullptr && !a->values.empty();
  }

  std::optional<std::string> opt_text(std::string_view id) const {
    const MatchedArg* a = find(id, MatchedArg::Shape::One, ValueType::Text);
    // An absent argument gives nullopt, but an empty string that was typed is a value and comes
    // back as one.
    if (a == nullptr || a->values.empty()) return std::nullopt;
    return a->values.front();
  }

  std::string text(std::string_view id) const {
    auto v = opt_text(id);
    if (!v) throw missing(id);
    return *v;
  }

  std::vector<std::string> list(std::string_view id) const {
    const MatchedArg* a = find(id, MatchedArg::Shape::Many, ValueType::Text);
    // An absent argument and an empty list look the same to the caller.
    if (a == nullptr) return {};
    return a->values;
  }

  std::optional<std::filesystem::path> opt_path(std::string_view id) const {
    const MatchedArg* a = find(id, MatchedArg::Shape::One, ValueType::Path);
    if (a == nullptr || a->values.empty()) return std::nullopt;
    // The matcher does not check path values for UTF-8, so these bytes go into the path as typed.
    return std::filesystem::path(a->values.front());
  }

  std::uint64_t number(std::string_view id) const {
    const MatchedArg* a = find(id, MatchedArg::Shape::One, ValueType::Number);
    // There is no fallback here: a number that may be left out on the command line needs a default
    // in the definition.
    if (a == nullptr || a->values.empty()) throw missing(id);
    std::string_view s = a->values.front();
    // std::from_chars does not accept a leading "+", so one is taken off; "++5" still fails.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    // All three tests matter: "+" leaves nothing to read, 18446744073709551616 sets ec because it
    // overflows, and "12x" stops with end at the "x".
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      throw mismatch(id, fmt::format("'{}' is not a decimal number from 0 to {}", a->values.front(),
                                     std::numeric_limits<std::uint64_t>::max()));
    }
    return n;
  }

 private:
  static Error missing(std::string_view id) {
    return Error(fmt::format("the following required argument was not provided: {}", id));
  }

  const MatchedArg* find(std::string_view id, MatchedArg::Shape shape, std::optional<ValueType> type) const {
    // The map's std::less<> comparison allows a lookup by string_view without building a
    // std::string.
    auto it = m_.args.find(id);
    // An id that the definition does not have also ends here and reads as an argument not given,
    // so a misspelt id raises no mismatch.
    if (it == m_.args.end()) return nullptr;
    const MatchedArg& a = it->second;
    if (a.shape != shape) {
      throw mismatch(id, fmt::format("the argument holds {}, the field wants {}", shape_word(a.shape),
                                     shape_word(shape)));
    }
    if (type && a.type != *type) {
      throw mismatch(id, fmt::format("the argument holds {}, the field wants {}", type_word(a.type),
                                     type_word(*type)));
    }
    // Points into the matches, not to a copy.
    return &a;
  }

  const ArgMatches& m_;
};

AgentCommand agent_command(const ArgMatches& m) {
  Fields f(m);
  const std::string& name = m.name;
  if (name == "pair") return {AgentCommand::Pair{f.text("code"), f.opt_text("name")}};
  if (name == "run") return {AgentCommand::Run{}};
  if (name == "status") return {AgentCommand::Status{}};
  if (name == "off") return {AgentCommand::Off{}};
  if (name == "on") return {AgentCommand::On{}};
  if (name == "forget") return {AgentCommand::Forget{}};
  if (name == "tray") return {AgentCommand::Tray{}};
  if (name == "service") return {AgentCommand::Service{}};
  if (name == "init-allow") return {AgentCommand::InitAllow{}};
  // A subcommand added to the definition needs a branch here as well, or it would match on the
  // command line and then end in this error.
  throw Error(fmt::format("the subcommand '{}' wasn't recognized", name));
}

CliCommand::Variant command(const ArgMatches& m) {
  using C = CliCommand;
  Fields f(m);
  const std::string& name = m.name;
  if (name == "who") return C::Who{f.opt_text("filter"), f.flag("all"), f.flag("json")};
  if (name == "send") {
    C::Send s;
    s.to = f.text("to");
    s.message = f.list("message");
    s.reply_to = f.opt_text("reply_to");
    s.fyi = f.flag("fyi");
    s.notify = f.flag("notify");
    s.from = f.opt_text("from");
    s.files = f.list("files");
    return s;
  }
  if (name == "status") return C::Status{f.list("doing"), f.opt_text("name")};
  if (name == "init") {
    // The values fill the record's fields by position. Neighbours of the same type, such as team
    // and person, can be swapped without a compile error, so keep this order equal to the field
    // order.
    return C::Init{f.opt_text("team"), f.opt_text("person"), f.flag("no_setup"),
                   f.opt_text("relay"), f.opt_text("proof"),  f.flag("json")};
  }
  // hours goes through number, which throws unless a value was typed or the definition gives a
  // default.
  if (name == "invite") return C::Invite{f.flag("me"), f.flag("code"), f.number("hours")};
  if (name == "link") return C::Link{f.flag("new"), f.flag("json")};
  if (name == "join") {
    return C::Join{f.opt_text("invite"), f.opt_text("person"), f.flag("no_setup"), f.opt_text("proof"),
                   f.flag("json")};
  }
  if (name == "team") return C::Team{f.flag("json")};
  if (name == "proof") return C::Proof{f.text("jws")};
  if (name == "endpoint") return C::Endpoint{};
  if (name == "remove") return C::Remove{f.text("who")};
  if (name == "leave") return C::Leave{f.flag("force")};
  if (name == "relay") return C::Relay{f.text("url")};
  // path is read as text, so its definition must have type Text; type Path would throw a mismatch.
  if (name == "folder") return C::Folder{f.text("path"), f.text("state")};
  if (name == "held") return C::Held{};
  if (name == "approve") return C::Approve{f.list("ids"), f.flag("all")};
  if (name == "reject") return C::Reject{f.list("ids"), f.flag("all")};
  if (name == "setup") return C::Setup{f.flag("dry_run"), f.flag("remove"), f.flag("no_service")};
  if (name == "doctor") return C::Doctor{};
  if (name == "upgrade") return C::Upgrade{};
  if (name == "hook") {
    return C::Hook{f.text("agent"), f.text("event"), f.opt_text("session"), f.opt_text("state"),
                   f.opt_text("doing")};
  }
  if (name == "daemon") return C::Daemon{f.flag("service")};
  if (name == "stop") return C::Stop{};
  if (name == "listen") return C::Listen{f.text("name"), f.number("wait")};
  if (name == "mcp") return C::Mcp{};
  if (name == "tray") return C::Tray{};
  if (name == "agent") {
    C::Agent a;
    a.home = f.opt_path("home");
    // Tested first because front() on an empty vector is undefined behaviour.
    if (m.subcommand.empty()) throw Error("a subcommand is required but one was not provided");
    a.command = agent_command(m.subcommand.front());
    return a;
  }
  if (name == "dispatch-central") return C::DispatchCentral{};
  throw Error(fmt::format("the subcommand '{}' wasn't recognized", name));
}

}  // namespace

Cli cli_from_matches(const ArgMatches& matches) {
  // A command line without a subcommand is no error here; it gives a default-constructed Cli.
  if (matches.subcommand.empty()) return Cli{};
  return Cli{CliCommand{command(matches.subcommand.front())}};
}

}  // namespace zn::cli
