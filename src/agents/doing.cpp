#include "agents/doing.hpp"

#include <charconv>
#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/file_read.hpp"
#include "json/reader.hpp"
#include "text/unicode.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/thread_safety.hpp"

namespace zn::agents {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A transcript's value, discarded when it is not JSON or nests too deep for `walk`, which recurses.
Json parse_walkable(std::string_view text) {
  if (json::too_deep(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

constexpr std::uint64_t kTailRead = 2097152;
constexpr std::uint64_t kIndexTail = 1048576;
constexpr std::size_t kMaxChars = 120;

// No list seen; a list seen with nothing in progress (inner none); an item in progress with text.
using TodoState = std::optional<std::optional<std::string>>;

struct TranscriptState {
  std::optional<std::string> title;
  TodoState current_item;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;
  std::uint64_t offset = 0;
  bool whole_document = false;
};

struct Found {
  std::optional<std::string> title;
  TodoState todo;
};

// The map's lock is held only to find or add an entry; each transcript is read under its own entry's
// lock, so that the who-list reads many transcripts side by side.
struct TranscriptEntry {
  util::Mutex mu;
  TranscriptState state GUARDED_BY(mu);
};
util::Mutex transcript_mu;
std::map<fs::path, std::unique_ptr<TranscriptEntry>> transcripts GUARDED_BY(transcript_mu);
util::Mutex location_mu;
std::unordered_map<std::string, fs::path> locations GUARDED_BY(location_mu);
struct CodexNames {
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;
  std::unordered_map<std::string, std::string> names;
};
util::Mutex codex_mu;
CodexNames codex_names GUARDED_BY(codex_mu);

bool in_progress(const Json& status) {
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  return s == "in_progress" || s == "in-progress" || s == "active";
}

void walk(const Json& v, std::optional<std::string>& title, TodoState& todo);

// A to-do list: an array with at least one object that has a "status" key.
bool is_todo_list(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (e.is_object() && e.contains("status")) return true;
  return false;
}

void take_list(const Json& list, TodoState& todo) {
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto st = e.find("status");
    if (st == e.end() || !in_progress(*st)) continue;
    for (const char* k : {"activeForm", "content", "step", "description", "subject", "title"}) {
      auto t = e.find(k);
      if (t != e.end() && t->is_string()) {
        todo = std::optional<std::string>(t->get<std::string>());
        return;
      }
    }
    todo = std::optional<std::string>();
    return;
  }
  todo = std::optional<std::string>();
}

void walk(const Json& v, std::optional<std::string>& title, TodoState& todo) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s.front() == '{' && s.find("\"status\"") != std::string::npos) {
      auto inner = parse_walkable(s);
      if (!inner.is_discarded()) walk(inner, title, todo);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) walk(e, title, todo);
  } else if (v.is_object()) {
    auto type = v.find("type");
    auto ai = v.find("aiTitle");
    if (type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "ai-title" && ai != v.end() &&
        ai->is_string())
      title = ai->get<std::string>();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if ((it.key() == "todos" || it.key() == "plan") && is_todo_list(it.value()))
        take_list(it.value(), todo);
      else
        walk(it.value(), title, todo);
    }
  }
}

// An escape of an ASCII letter (\u0041 .. \u007a): it may hide any key or word below, so a line holding
// one is always parsed.
bool has_letter_escape(std::string_view line) {
  for (auto at = line.find("\\u00"); at != std::string_view::npos; at = line.find("\\u00", at + 1))
    if (at + 4 < line.size() && line[at + 4] >= '4' && line[at + 4] <= '7') return true;
  return false;
}

bool has(std::string_view line, std::string_view word) { return line.find(word) != std::string_view::npos; }

// Whether walking this line could change a title or a to-do state: a title needs an "aiTitle" key, and
// a to-do list a "todos" or "plan" key with a "status" key, whether in the line's own value or in a
// string holding JSON, whose quotes are escaped but whose letters stay as they are unless escaped
// themselves. Most lines of a transcript hold none of these and are never parsed.
bool may_matter(std::string_view line) {
  return has(line, "aiTitle") || (has(line, "status") && (has(line, "todos") || has(line, "plan"))) ||
         has_letter_escape(line);
}

// The anchors whose first occurrence from a position on marks the next line worth a closer look.
constexpr std::string_view kAnchors[] = {"aiTitle", "status", "\\u00"};

// Walks the complete lines of `lines` in file order, parsing only those that may matter. Each anchor's
// next occurrence is searched once over the whole text, not once per line.
void walk_lines(std::string_view lines, TranscriptState& st) {
  std::size_t next[std::size(kAnchors)];
  for (std::size_t a = 0; a < std::size(kAnchors); ++a) next[a] = lines.find(kAnchors[a]);
  std::size_t pos = 0;
  while (pos < lines.size()) {
    std::size_t hit = std::string_view::npos;
    for (std::size_t a = 0; a < std::size(kAnchors); ++a) {
      if (next[a] != std::string_view::npos && next[a] < pos) next[a] = lines.find(kAnchors[a], pos);
      hit = std::min(hit, next[a]);
    }
    if (hit == std::string_view::npos) return;
    const auto before = lines.rfind('\n', hit);
    const std::size_t begin = before == std::string_view::npos || before < pos ? pos : before + 1;
    auto end = lines.find('\n', hit);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view piece = lines.substr(begin, end - begin);
    if (may_matter(piece)) {
      auto v = parse_walkable(piece);
      if (!v.is_discarded()) walk(v, st.title, st.current_item);
    }
    pos = end + 1;
  }
}

Found read_transcript(const fs::path& path) {
  auto file = agents::RegularFile::open(path);
  if (!file) return {};
  TranscriptEntry* entry;
  {
    util::MutexLock lock(transcript_mu);
    auto& slot = transcripts[path];
    if (!slot) slot = std::make_unique<TranscriptEntry>();
    entry = slot.get();
  }
  util::MutexLock lock(entry->mu);
  TranscriptState& st = entry->state;
  const std::uint64_t size = file->size();
  const auto mtime = file->mtime();
  if (st.modified == mtime && size == st.offset) return {st.title, st.current_item};
  if (st.whole_document || size < st.offset) {
    st.title.reset();
    st.current_item.reset();
    st.modified.reset();
    st.offset = 0;
  }
  const std::uint64_t start = st.offset != 0 ? st.offset : (size >= kTailRead ? size - kTailRead : 0);
  auto read = file->read_from(start);
  if (!read) return {st.title, st.current_item};
  st.modified = mtime;
  if (start == 0 || st.whole_document) {
    auto whole = parse_walkable(*read);
    if (!whole.is_discarded()) {
      st.whole_document = true;
      st.offset = size;
      st.title.reset();
      st.current_item.reset();
      walk(whole, st.title, st.current_item);
      return {st.title, st.current_item};
    }
    st.whole_document = false;
  }
  std::string_view data = *read;
  auto last = data.rfind('\n');
  std::string_view complete = last == std::string_view::npos ? std::string_view() : data.substr(0, last + 1);
  std::string_view lines = complete;
  if (start != 0 && st.offset == 0) {
    auto first = lines.find('\n');
    lines = first == std::string_view::npos ? std::string_view() : lines.substr(first + 1);
  }
  walk_lines(lines, st);
  st.offset = start + complete.size();
  return {st.title, st.current_item};
}

// An unsigned 64-bit number in a string ("+" allowed in front); none for anything else.
std::optional<std::uint64_t> task_rank(const Json& id) {
  if (!id.is_string()) return std::nullopt;
  std::string_view s = id.get_ref<const std::string&>();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<std::string> claude_task(const std::string& session_id) {
  std::error_code ec;
  fs::directory_iterator it(util::claude_config_dir() / "tasks" / session_id, ec);
  if (ec) return std::nullopt;
  std::optional<Json> best;
  std::optional<std::uint64_t> best_rank;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto text = agents::read_regular_file(it->path());
    if (!text) continue;
    auto doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    auto st = doc.find("status");
    if (st == doc.end() || !in_progress(*st)) continue;
    auto idv = doc.find("id");
    auto rank = idv == doc.end() ? std::nullopt : task_rank(*idv);
    if (!best || rank >= best_rank) {
      best = std::move(doc);
      best_rank = rank;
    }
  }
  if (!best) return std::nullopt;
  for (const char* k : {"activeForm", "subject"}) {
    auto t = best->find(k);
    if (t != best->end() && t->is_string()) return t->get<std::string>();
  }
  return std::nullopt;
}

// The tail of the index is read line by line: a line cut by the tail's start, or one that is not
// UTF-8, is passed over while the rest still give names.
std::optional<std::string> codex_thread_name(const std::string& session_id) {
  const fs::path index = agents::codex_home() / "session_index.jsonl";
  util::MutexLock lock(codex_mu);
  auto file = agents::RegularFile::open(index);
  if (!file) return std::nullopt;
  if (!codex_names.modified || *codex_names.modified != file->mtime()) {
    const std::uint64_t size = file->size();
    auto tail = file->read_from(size >= kIndexTail ? size - kIndexTail : 0);
    if (!tail) return std::nullopt;
    std::unordered_map<std::string, std::string> names;
    std::string_view rest = *tail;
    while (!rest.empty()) {
      auto lf = rest.find('\n');
      std::string_view piece = rest.substr(0, lf);
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      if (!text::is_valid_utf8(piece)) continue;
      auto v = nlohmann::json::parse(piece, nullptr, false);
      if (v.is_discarded() || !v.is_object()) continue;
      auto id = v.find("id");
      auto name = v.find("thread_name");
      if (id == v.end() || name == v.end() || !id->is_string() || !name->is_string()) continue;
      names[id->get<std::string>()] = name->get<std::string>();
    }
    codex_names.names = std::move(names);
    codex_names.modified = file->mtime();
  }
  auto it = codex_names.names.find(session_id);
  if (it == codex_names.names.end()) return std::nullopt;
  return it->second;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

std::optional<fs::path> claude_transcript_path(const std::string& session_id) {
  if (!agents::safe_session_id(session_id)) return std::nullopt;
  util::MutexLock lock(location_mu);
  std::error_code ec;
  if (auto it = locations.find(session_id); it != locations.end() && fs::exists(it->second, ec)) return it->second;
  fs::directory_iterator dir(util::claude_config_dir() / "projects", ec);
  if (ec) return std::nullopt;
  const std::string file = session_id + ".jsonl";
  for (; dir != fs::directory_iterator(); dir.increment(ec)) {
    if (ec) break;
    fs::path candidate = dir->path() / file;
    std::error_code ec2;
    if (fs::exists(candidate, ec2)) {
      locations[session_id] = candidate;
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_doing(const DoingQuery& q) {
  const bool safe_id = q.session_id && agents::safe_session_id(*q.session_id);
  Found found;
  if (q.transcript) {
    found = read_transcript(fs::path(*q.transcript));
  } else if (q.agent == "claude-code" && safe_id) {
    if (auto path = claude_transcript_path(*q.session_id)) found = read_transcript(*path);
  }
  std::optional<std::string> task;
  if (q.agent == "claude-code" && safe_id) task = claude_task(*q.session_id);

  std::optional<std::string> doing_part = task;
  if (!doing_part && found.todo && *found.todo) doing_part = **found.todo;
  std::optional<std::string> title = found.title;
  if (!title && q.agent == "codex" && q.session_id) title = codex_thread_name(*q.session_id);

  std::string joined;
  if (title && doing_part) {
    joined = equal_ascii_nocase(*title, *doing_part) ? *title : *title + " · " + *doing_part;
  } else if (title) {
    joined = *title;
  } else if (doing_part) {
    joined = *doing_part;
  } else {
    return std::nullopt;
  }
  std::string cleaned;
  for (auto piece : text::split_white_space(joined)) {
    if (!cleaned.empty()) cleaned += ' ';
    cleaned += piece;
  }
  if (text::scalar_count(cleaned) > kMaxChars) cleaned = std::string(text::take_scalars(cleaned, kMaxChars - 1)) + "…";
  return cleaned;
}

}  // namespace zn::agents
