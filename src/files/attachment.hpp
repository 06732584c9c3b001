#pragma once
// A text file sent with a message, and the checks every side applies to a message's files.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zn::files {

struct Attachment {
  std::string name;
  std::string content;
  std::optional<std::string> path;  // full path of the saved copy; only on messages read back

  bool operator==(const Attachment&) const = default;
};

inline constexpr std::size_t kMaxFiles = 10;
inline constexpr std::size_t kMaxFileBytes = 262'144;
inline constexpr std::size_t kMaxTotalBytes = 524'288;
inline constexpr std::size_t kMaxNameChars = 100;
inline constexpr std::size_t kMaxNameBytes = 200;

// The note that follows every "binary file" refusal.
inline constexpr std::string_view kTextOnlyNote =
    "only text files can be sent (markdown, source code, JSON, logs, config)";

// Checks a message's files: count, sizes, control characters; cleans and de-duplicates the names
// (case-insensitively) and drops any path. The first failure is thrown.
std::vector<Attachment> check_attachments(std::vector<Attachment> files);

// A received name made safe to save: no folders, no invisible or control characters, no reserved
// device names, no tag look-alikes, at most 100 characters and 200 bytes; never empty.
std::string clean_file_name(std::string_view name);

// `name` with `suffix` put before its extension, the stem shortened to fit 100 characters and 200 bytes.
std::string unique_file_name(std::string_view name, std::string_view suffix);

// True when `content` holds a control character other than tab, line feed and carriage return.
bool has_forbidden_control(std::string_view content);

// Writes a message's files into `folder` (a fresh folder directly inside the inbox folder). Returns
// what was saved: each saved name with an empty content and no path. On failure nothing is left.
std::vector<Attachment> save_to_inbox(const std::filesystem::path& folder,
                                      const std::vector<Attachment>& files);

// The attachments of files kept in `folder`: names, full paths, empty contents. Touches no file.
std::vector<Attachment> kept_attachments(const std::filesystem::path& folder,
                                         const std::vector<Attachment>& kept);

}  // namespace zn::files
