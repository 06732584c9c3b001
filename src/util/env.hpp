#pragma once
// Settings from the environment: the program's own prefix first, the old code name's prefix as fallback.

#include <optional>
#include <string>
#include <string_view>

namespace zn::util {

// "ZEPHANOR_NETWORK_<name>" as raw bytes when present (any value, even empty or not UTF-8), else
// "VANTOR_<name>", else none.
std::optional<std::string> env_var(std::string_view name);

// The same lookup as text: a value that is not valid UTF-8 counts as absent, so the fallback is read.
std::optional<std::string> env_var_os(std::string_view name);

// A plain environment variable (no prefix, no fallback), raw bytes.
std::optional<std::string> getenv_raw(const std::string& name);

// A plain environment variable as text: absent when missing or not valid UTF-8.
std::optional<std::string> getenv_text(const std::string& name);

}  // namespace zn::util
