/*
 * Keeps a second copy of the program under its old name and tells whether the running program sits
 * in the install folder. The copy is written beside its final name and renamed into place, while
 * the check compares whole file contents.
 */
#include "util/old_copy.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace zn::util {

namespace {
constexpr const char* kOldName = "vantor";  // no executable suffix on this platform

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}
}  // namespace

fs::path old_name_copy_path(const fs::path& program) { return program.parent_path() / kOldName; }

bool has_old_name_copy(const fs::path& program) {
  fs::path copy = old_name_copy_path(program);
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto a = read_whole_file(program);
  auto b = read_whole_file(copy);
  return a && b && *a == *b;
}

void write_old_name_copy(const fs::path& program) {
  fs::path copy = old_name_copy_path(program);
  fs::path tmp = copy;
  tmp += ".new";
  std::error_code ec;
  // Overwriting lets a ".new" file left by an interrupted run be reused. From here one error code
  // guards each step: the first failure skips the rest and leads to the removal below.
  fs::copy_file(program, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    auto perms = fs::status(program, ec).permissions();
    if (!ec) fs::permissions(tmp, perms, fs::perm_options::replace, ec);
  }
  // The rename swaps the name in one step, so an agent starting the old name gets a whole file,
  // and a running old copy keeps its own.
  if (!ec) fs::rename(tmp, copy, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
}

bool path_inside(const fs::path& path, const fs::path& folder) {
  fs::path p = canonical_or_same(path);
  fs::path f = canonical_or_same(folder);
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator on the folder
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

bool is_installed_copy() {
  // The lambda catches Error, so that failure is remembered as false too; an exception leaving it
  // would make the next call try again.
  static const bool installed = [] {
    try {
      return path_inside(current_exe(), bin_dir());
    } catch (const Error&) {
      return false;  // no path for the running program: it can't be the installed copy
    }
  }();
  return installed;
}

}  // namespace zn::util
