#pragma once
// The sending side: reading the files a person or an agent names for a message, with the checks on
// where a file may come from.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "files/attachment.hpp"

namespace zn::files {

// Where an agent may send files from: inside `root` (resolved), nothing hidden below it, nothing in
// a protected folder (credentials, the program's own state), no folder the person switched off.
struct FileScope {
  std::filesystem::path root;
  std::vector<std::filesystem::path> protected_folders;
  config::Config config;
};

// Reads and checks each named file (relative paths against `base`) and returns them as checked
// attachments, or throws the first refusal, naming the path as the caller wrote it.
std::vector<Attachment> read_files_to_send(const std::vector<std::string>& paths,
                                           const std::filesystem::path& base,
                                           const std::optional<FileScope>& scope,
                                           const std::optional<config::Config>& config);

}  // namespace zn::files
