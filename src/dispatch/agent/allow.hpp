#pragma once
// allow.toml: the names a PC's administrator lets the central choose among. The central sends only
// a name; the host, service or log path behind it comes from this file, read anew for every use.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dispatch/wire/messages.hpp"
#include "rt/error.hpp"

namespace zn::dispatch::agent {

namespace fs = std::filesystem;

struct AllowList {
  fs::path folder;
  std::map<std::string, std::pair<std::string, uint16_t>> hosts;  // host without IPv6 brackets, port
  std::map<std::string, std::string> services;
  std::map<std::string, std::string> apps;
};

// What `agent init-allow` writes: comments and empty tables only.
extern const std::string_view kAllowTemplate;

// allow.toml of `folder`; a missing file is an empty list. The error on failure.
std::variant<AllowList, Error> load_allow(const fs::path& folder);
std::variant<AllowList, Error> parse_allow(std::string_view text, const fs::path& folder);

wire::Choices allow_names(const AllowList& list);

// Whether `path` lies in `folder` (the folder itself included), comparing components after full
// lower-casing; "." and empty components are skipped. Text only: no link is followed.
bool is_inside_folder(std::string_view path, std::string_view folder);

}  // namespace zn::dispatch::agent
