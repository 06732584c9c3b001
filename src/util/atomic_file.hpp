#pragma once
// Replacing a file whole, so that a crash or a second writer leaves the old content or the new one,
// never a part: config.toml and every file setup writes for other programs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zn::util {

// What a write makes of the file already at the path. Keep: a symbolic link there (even a dangling one)
// stays a link, the file it points to is replaced, and the new file takes the old one's permission
// bits. Replace: whatever the path names, a link too, gives way to a new file of `new_mode`, so that a
// secret never takes a wider mode from the file it replaces.
enum class OldFile { Keep, Replace };

// Writes `text` to a temporary file beside the target and renames it over the target. The temporary has
// a name of its own (pid and counter), is created exclusively without following a link and with mode
// 0600, takes an existing target's permission bits before a byte is written (with OldFile::Keep), and
// is synced first; on any failure it is removed. A new file gets `new_mode` less the umask (0600 unless
// given). Throws zn::Error ("cannot write {path}").
void write_file_atomically(const std::filesystem::path& path, std::string_view text, unsigned new_mode = 0600,
                           OldFile old = OldFile::Keep);

// The whole file's bytes (links followed), or none when it cannot be read for any reason.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace zn::util
