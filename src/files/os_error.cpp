/*
 * Maps an errno value to a short lower-case phrase, falling back on the system's own text for
 * values without a case.
 */
#include "files/os_error.hpp"

#include <cerrno>
#include <cstring>

#include "text/unicode.hpp"

namespace zn::files {

// Takes the number instead of reading errno, so a caller can keep it across clean-up calls, as
// save_to_inbox does.
std::string error_kind(int err) {
  switch (err) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOSPC: return "no storage space";
    case EDQUOT: return "filesystem quota exceeded";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG: return "invalid filename";
    case EINVAL: return "invalid input parameter";
    case EMLINK: return "too many links";
    case ENOMEM: return "out of memory";
    case EINTR: return "operation interrupted";
    case EBUSY: return "resource busy";
    case EFBIG: return "file too large";
    case EXDEV: return "cross-device link or rename";
    case ETIMEDOUT: return "timed out";
    // EAGAIN has no case because it equals EWOULDBLOCK on Linux and macOS, and a switch can't hold
    // the same value twice.
    case EWOULDBLOCK: return "operation would block";
    default:
      // No short kind for it: the system's own text, lower-cased like the others.
      return text::ascii_lower(std::strerror(err));
  }
}

}  // namespace zn::files
