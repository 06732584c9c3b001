#pragma once
// Settings from the environment: the program's own prefix first, the old code name's prefix as fallback.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zn::util {

// "ZEPHANOR_NETWORK_<name>" as raw bytes when present (any value, even empty or not UTF-8), else
// "VANTOR_<name>", else none.
std::optional<std::string> env_var(std::string_view name);

// An environment other than this process's (another program's, as a host's file gives it): a plain
// variable's raw bytes, or none.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// env_var in that environment.
std::optional<std::string> env_var_in(std::string_view name, const EnvLookup& lookup);
// The names env_var reads for `name`, in its order.
std::array<std::string, 2> env_var_names(std::string_view name);

// The same lookup as text: a value that is not valid UTF-8 counts as absent, so the fallback is read.
std::optional<std::string> env_var_os(std::string_view name);

// A plain environment variable (no prefix, no fallback), raw bytes.
std::optional<std::string> getenv_raw(const std::string& name);

// A plain environment variable as text: absent when missing or not valid UTF-8.
std::optional<std::string> getenv_text(const std::string& name);

}  // namespace zn::util
