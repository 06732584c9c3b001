#pragma once
// Asking the daemon of a state folder to end, and waiting until it has let go of its lock.

#include <filesystem>

namespace zn::util {

// Returns at once when nobody holds the folder's daemon.lock. Otherwise sends the shutdown request on
// the folder's socket (no hello, no reply read; a failure to connect is ignored) and polls the lock for
// about 10 s. Throws "the daemon on the old state didn't stop" when it is still held.
void stop_daemon_at(const std::filesystem::path& folder);

}  // namespace zn::util
