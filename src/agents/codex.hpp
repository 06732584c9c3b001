#pragma once
// Whether a Codex session is in the middle of a turn, read from its rollout file: the newest turn event
// decides. Each call examines only the complete lines appended since the previous call, newest first.

#include <filesystem>

#include "util/thread_safety.hpp"

namespace zn::agents {

enum class Busy { busy, idle, undetermined };

// Blocking (reads the file; the process-wide scan cache's lock is never held across a read); never
// fails. Never under the daemon's state mutex.
Busy is_busy(const std::filesystem::path& rollout) EXCLUDES(util::state_mutex);

}  // namespace zn::agents
