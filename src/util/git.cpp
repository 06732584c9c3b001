/*
 * Runs git as a child process and turns its output into a folder's top, branch and short
 * repository name. git_info asks for the top folder first: without it the other questions are
 * skipped, and with it repo_name has a fallback when no remote is set.
 */
#include "util/git.hpp"

#include <fmt/format.h>

#include "proc/process.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"

namespace zn::util {

std::optional<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  proc::Command cmd("git", {"-C", folder.string()});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // With nothing to read there, git cannot sit waiting on the caller's standard input.
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  proc::Output out;
  try {
    out = proc::run(std::move(cmd));
  } catch (const Error&) {
    return std::nullopt;  // no git on this machine: nothing to report
  }
  if (!out.success()) return std::nullopt;
  std::string text(text::trim_white_space(text::to_valid_utf8(out.out)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string repo_name(const std::optional<std::string>& remote_url, std::string_view top) {
  if (remote_url) {
    std::string_view url = text::trim_white_space(*remote_url);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // The slashes went first, so that "tool.git/" loses its suffix too.
    if (url.size() > 3 && url.ends_with(".git")) url.remove_suffix(4);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= url.size(); ++i) {
      if (i == url.size() || url[i] == '/' || url[i] == ':') {
        if (i > start) pieces.push_back(url.substr(start, i - start));
        start = i + 1;
      }
    }
    if (!pieces.empty()) {
      std::string_view name = pieces.back();
      if (pieces.size() >= 2) {
        std::string_view owner = pieces[pieces.size() - 2];
        // A piece with "@" or "." is taken for a host, not an owner: "host.org:acme/tool.git"
        // splits into host.org, acme and tool and gives "acme/tool", while "host.org/tool.git"
        // gives just "tool".
        if (owner.find('@') == std::string_view::npos && owner.find('.') == std::string_view::npos)
          return fmt::format("{}/{}", owner, name);
      }
      return std::string(name);
    }
  }
  // Without a usable remote the top folder's last part serves: "/src/tool" gives "tool".
  auto slash = top.rfind('/');
  return std::string(slash == std::string_view::npos ? top : top.substr(slash + 1));
}

GitInfo git_info(const std::filesystem::path& folder) {
  GitInfo info;
  info.top = run_git(folder, {"rev-parse", "--show-toplevel"});
  if (!info.top) return info;
  info.branch = run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  info.repo = repo_name(run_git(folder, {"config", "--get", "remote.origin.url"}), *info.top);
  return info;
}

}  // namespace zn::util
