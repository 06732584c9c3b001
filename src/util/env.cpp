/*
 * Looks a setting up under two prefixed names in turn. The raw and the text lookups differ in what
 * counts as present, and so in when the second name is read.
 */
#include "util/env.hpp"

#include <cstdlib>

#include "text/unicode.hpp"

namespace zn::util {

namespace {
constexpr std::string_view kPrefix = "ZEPHANOR_NETWORK_";
constexpr std::string_view kOldPrefix = "VANTOR_";

std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}
}  // namespace

std::optional<std::string> getenv_raw(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> getenv_text(const std::string& name) {
  auto v = getenv_raw(name);
  if (v && !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::array<std::string, 2> env_var_names(std::string_view name) {
  return {prefixed(kPrefix, name), prefixed(kOldPrefix, name)};
}

std::optional<std::string> env_var_in(std::string_view name, const EnvLookup& lookup) {
  // An empty value still counts as found: with the first name set but empty, the second is not
  // read.
  for (const auto& full : env_var_names(name))
    if (auto v = lookup(full)) return v;
  return std::nullopt;
}

std::optional<std::string> env_var(std::string_view name) { return env_var_in(name, getenv_raw); }

std::optional<std::string> env_var_os(std::string_view name) {
  // Bytes that are not UTF-8 come back as none, so a broken value under the first name falls
  // through, where env_var would return it.
  if (auto v = getenv_text(prefixed(kPrefix, name))) return v;
  return getenv_text(prefixed(kOldPrefix, name));
}

}  // namespace zn::util
