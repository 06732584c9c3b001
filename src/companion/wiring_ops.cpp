/*
 * Each op checks the request's folder fields first, so a bad one fails before any work starts, and
 * then runs the setup call on the blocking pool to keep the executor free.
 */
#include "companion/wiring_ops.hpp"

#include <filesystem>
#include <optional>

#include "rt/runtime.hpp"
#include "setup/exe.hpp"
#include "setup/report.hpp"

namespace zn::companion {

namespace {

// Keeps an absent field apart from a bad one: none passes through as none, while a given text has
// to pass the check.
std::optional<std::filesystem::path> folder(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return setup::check_absolute_local_path(*text);
}

}  // namespace

asio::awaitable<ipc::Value> op_wiring(ipc::req::Wiring r) {
  auto codex = folder(r.codex_home);
  auto gemini = folder(r.gemini_home);
  auto cwd = folder(r.cwd);
  auto exe = setup::canonical_exe();
  auto report = co_await rt::spawn_blocking([exe, codex, gemini, cwd] {
    return setup::serialize_wiring_report(setup::wiring_report(exe, codex, gemini, cwd));
  });
  co_return report;
}

asio::awaitable<ipc::Value> op_prune_stale(ipc::req::PruneStale r) {
  auto codex = folder(r.codex_home);
  auto gemini = folder(r.gemini_home);
  auto removed = co_await rt::spawn_blocking([codex, gemini] { return setup::prune_stale_wiring(codex, gemini); });
  ipc::Value out = ipc::Value::object();
  out["removed"] = removed;
  co_return out;
}

}  // namespace zn::companion
