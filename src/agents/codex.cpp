#include "agents/codex.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/file_read.hpp"
#include "text/unicode.hpp"
#include "util/thread_safety.hpp"

namespace zn::agents {

namespace {

constexpr std::uint64_t kChunk = 262144;

struct RolloutScan {
  std::uint64_t scanned_to = 0;
  bool busy = false;
};

// Keyed by path, compared component by component; never pruned (one entry per rollout seen). The lock
// is held only to copy an entry out or put one back, never across a read of the file.
struct ScanCache {
  util::Mutex mu;
  std::map<std::filesystem::path, RolloutScan> scans GUARDED_BY(mu);
};
ScanCache& cache() {
  static ScanCache c;
  return c;
}

std::optional<RolloutScan> cached_scan(const std::filesystem::path& rollout) {
  ScanCache& c = cache();
  util::MutexLock lock(c.mu);
  if (auto it = c.scans.find(rollout); it != c.scans.end()) return it->second;
  return std::nullopt;
}

void keep_scan(const std::filesystem::path& rollout, const RolloutScan& scan) {
  ScanCache& c = cache();
  util::MutexLock lock(c.mu);
  c.scans[rollout] = scan;
}

// Busy or idle when the line is a turn event; none when it does not decide.
std::optional<bool> decide(std::string_view line) {
  if (line.find("event_msg") == std::string_view::npos) return std::nullopt;
  if (line.find("task_") == std::string_view::npos && line.find("turn_") == std::string_view::npos)
    return std::nullopt;
  if (!text::is_valid_utf8(line)) return std::nullopt;
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>() != "event_msg") return std::nullopt;
  auto payload = v.find("payload");
  if (payload == v.end() || !payload->is_object()) return std::nullopt;
  auto pt = payload->find("type");
  if (pt == payload->end() || !pt->is_string()) return std::nullopt;
  const auto& word = pt->get_ref<const std::string&>();
  if (word == "task_started" || word == "turn_started") return true;
  if (word == "task_complete" || word == "turn_complete" || word == "turn_aborted") return false;
  return std::nullopt;
}

// The newest deciding line among the complete lines of `data` (each ends with a line feed).
std::optional<bool> newest_decision(std::string_view data) {
  std::size_t end = data.size();
  while (end > 0) {
    // data[end-1] is a line feed; the line runs from after the previous one.
    std::size_t prev = end - 1 == 0 ? std::string_view::npos : data.rfind('\n', end - 2);
    std::size_t begin = prev == std::string_view::npos ? 0 : prev + 1;
    if (auto d = decide(data.substr(begin, end - 1 - begin))) return d;
    end = begin;
  }
  return std::nullopt;
}

}  // namespace

Busy is_busy(const std::filesystem::path& rollout) {
  std::error_code ec;
  auto st = std::filesystem::status(rollout, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return Busy::undetermined;

  auto file = agents::RegularFile::open(rollout);
  if (!file) return Busy::undetermined;
  const std::uint64_t size = file->size();

  // Two scans of one file at once each read from the same start; the one that ends last is kept.
  RolloutScan scan = cached_scan(rollout).value_or(RolloutScan{});
  if (scan.scanned_to > size) scan = RolloutScan{};
  auto answer = [&](const RolloutScan& s) {
    keep_scan(rollout, s);
    return s.busy ? Busy::busy : Busy::idle;
  };
  if (size <= scan.scanned_to) return answer(scan);

  // Backwards in chunks. `pending` holds bytes that follow the chunk being read and do not yet form a
  // whole line on their own: an unfinished tail, or the end of a line that began in an earlier chunk.
  std::optional<std::uint64_t> new_end;  // just after the newest line feed
  std::string pending;
  std::uint64_t end = size;
  while (end > scan.scanned_to) {
    const std::uint64_t start = std::max(scan.scanned_to, end >= kChunk ? end - kChunk : 0);
    auto chunk = file->read_exact(start, end - start);
    if (!chunk) return Busy::undetermined;
    std::string data = std::move(*chunk);
    data += pending;
    pending.clear();
    if (!new_end) {
      auto lf = data.rfind('\n');
      if (lf == std::string::npos) {
        pending = std::move(data);
        end = start;
        continue;
      }
      new_end = start + lf + 1;
      data.resize(lf + 1);
    }
    std::string_view lines = data;
    if (start != scan.scanned_to) {
      // The first bytes up to the first line feed may continue a line from the previous chunk.
      auto lf = lines.find('\n');
      pending.assign(lines.substr(0, lf + 1));
      lines.remove_prefix(lf + 1);
    }
    if (auto d = newest_decision(lines)) {
      return answer(RolloutScan{*new_end, *d});
    }
    end = start;
  }
  if (new_end) scan.scanned_to = *new_end;
  return answer(scan);
}

}  // namespace zn::agents
