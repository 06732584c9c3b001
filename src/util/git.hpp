#pragma once
// The repository and branch a folder is in, as `git` reports them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zn::util {

struct GitInfo {
  std::optional<std::string> top;     // the repository's top folder
  std::optional<std::string> repo;    // "owner/name", or "name"
  std::optional<std::string> branch;  // the current branch, "HEAD" when detached

  bool operator==(const GitInfo&) const = default;
};

// `git -C <folder> <args...>` run without a shell: its trimmed standard output when it exits with 0 and
// prints something; none otherwise (also when git cannot be started). Blocks while git runs.
std::optional<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// All three absent outside a repository. Runs git up to three times: call it on a blocking worker.
GitInfo git_info(const std::filesystem::path& folder);

// The short repository name from the remote's address, else from the top folder's last part.
std::string repo_name(const std::optional<std::string>& remote_url, std::string_view top);

}  // namespace zn::util
