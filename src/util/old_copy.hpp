#pragma once
// The program file under the old code name beside the current one (agents configured by earlier
// releases still run it), and whether the running program is the copy in the install folder.

#include <filesystem>

namespace zn::util {

// The path of the old-name copy beside `program`: same folder, file name "vantor".
std::filesystem::path old_name_copy_path(const std::filesystem::path& program);

// True when the old-name copy beside `program` is a regular file (not a link) with the same bytes.
bool has_old_name_copy(const std::filesystem::path& program);

// Puts a copy of `program` (bytes and permission bits) beside it under the old name, through a ".new"
// temporary and a rename. Failures leave no temporary behind and are not reported: the copy is a
// convenience for agents still configured with the old name.
void write_old_name_copy(const std::filesystem::path& program);

// True when `path` lies inside `folder`, both canonicalised where possible, compared component by
// component.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// True when the running program lies inside bin_dir(). Worked out once per process.
bool is_installed_copy();

}  // namespace zn::util
