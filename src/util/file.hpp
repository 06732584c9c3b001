#pragma once
// Reading small files that other programs or earlier runs wrote (whole, up to a cap), and whole writes.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zn::util {

// The file's bytes. Throws zn::Error with the system's text when it cannot be opened or read, and
// "over {} bytes" when it holds more than `max_bytes` (nothing past the cap is read).
std::string read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

// A file-status query on the path succeeds (links followed).
bool path_exists(const std::filesystem::path& path);

// Writes all of `data` to `fd`, repeating writes a signal cut short; false (errno set) on a failure.
bool write_all(int fd, std::string_view data);

}  // namespace zn::util
