/*
 * Answers questions about processes through kill and ps, and runs programs for a yes or no.
 * parent_process runs ps and hands its text to parse_parent_process, which does no I/O of its own.
 * A program that fails to start becomes false or no value rather than an exception.
 */
#include "util/process.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>

#include "proc/process.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"

namespace zn::util {

bool run_succeeds(std::string program, std::vector<std::string> args) {
  try {
    return proc::run(proc::Command(std::move(program), std::move(args))).exit.success();
  } catch (...) {
    return false;  // a program that cannot run did not succeed
  }
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing and only makes the checks; an exited process its parent has not yet
  // waited for still counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<ParentProcess> parse_parent_process(std::string_view ps_output) {
  const std::string decoded = text::to_valid_utf8(ps_output);
  // ps pads the id on the left, so without the trim the first space found would be the padding.
  // Empty output, as for an unknown pid, has no space and gives none.
  const std::string_view line = text::trim_white_space(decoded);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;

  std::string_view number = text::trim_white_space(line.substr(0, space));
  // from_chars takes no plus sign, so one is dropped here; a second one still fails.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint32_t ppid = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ppid);
  // The whole field must be a number that fits: "50x" and 4294967296 are both refused.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;

  // The rest of the line stays together, so a command path may contain spaces. "-zsh" becomes
  // "zsh", and a lone "-" leaves an empty command beside a valid id.
  std::string_view command = text::trim_white_space(line.substr(space + 1));
  if (const std::size_t slash = command.rfind('/'); slash != std::string_view::npos) {
    command.remove_prefix(slash + 1);
  }
  while (!command.empty() && command.front() == '-') command.remove_prefix(1);
  return ParentProcess{ppid, std::string(command)};
}

std::optional<ParentProcess> parent_process(std::uint32_t pid) {
  proc::Command cmd("ps", {"-o", "ppid=,comm=", "-p", std::to_string(pid)});
  // Complaints from ps are discarded; only its standard output is read.
  cmd.err = proc::Stdio::null();
  proc::RunOptions options;
  // ps answers at once; the limit only keeps a wedged one from holding a blocking worker forever.
  options.timeout = std::chrono::seconds(10);
  try {
    const proc::Output out = proc::run(std::move(cmd), options);
    // Output cut off by the limit could be incomplete, so it is not parsed.
    if (out.timed_out) return std::nullopt;
    return parse_parent_process(out.out);
  } catch (const Error&) {
    // No ps on this machine (or it cannot start): there is simply no answer.
    return std::nullopt;
  }
}

}  // namespace zn::util
