#pragma once
// Whether a Codex session is in the middle of a turn, read from its rollout file: the newest turn event
// decides. Each call examines only the complete lines appended since the previous call, newest first.

#include <filesystem>

namespace zn::codex {

enum class Busy { busy, idle, undetermined };

// Blocking (file reads under the process-wide scan cache's lock); never fails.
Busy is_busy(const std::filesystem::path& rollout);

}  // namespace zn::codex
