#pragma once
// Whether some process waits in flock for the lock on a file: the kernel lists each blocked request in
// /proc/locks with "->", by device and inode. A test waits for that event, not for time, before it
// lets the holder go.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zn::test {

inline bool someone_waits_for_lock(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

}  // namespace zn::test
