/*
 * Renders the directory of machines and sessions, and the team's machine list, as text for a
 * terminal or an agent. print_status first turns each session into a StatusRow, measures the
 * columns over those rows, and then prints the sessions grouped under their machines. Rows and
 * sessions are parallel lists joined by index, so neither may be reordered alone. The current time
 * is passed down as a parameter, so the ages in one output refer to the same moment.
 */
#include "render/terminal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "text/unicode.hpp"
#include "util/time.hpp"

namespace zn::render {

namespace {

constexpr std::string_view kBold = "1", kDim = "2", kGreen = "32", kYellow = "33", kCyan = "36";
constexpr std::size_t kMaxWidth = 65535;

// Counts Unicode scalars, not bytes, so a two-byte letter takes one column. Text already at or
// over the width comes back whole. Pad before painting, since escape codes would be counted as
// well.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = text::scalar_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::size_t width_of(std::string_view s) { return std::min(text::scalar_count(s), kMaxWidth); }

std::string name_text(const ipc::MachineInfo& m) { return m.verified ? m.person + " (verified)" : m.person; }

// The last two non-empty components of a path, split at "/" and at backslash.
std::string short_place(std::string_view cwd) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last component is closed like the others.
  // "/srv/work/zn/app" gives four parts, and the last two make "…/zn/app"; empty parts from
  // leading or doubled separators are skipped.
  for (std::size_t i = 0; i <= cwd.size(); ++i) {
    if (i == cwd.size() || cwd[i] == '/' || cwd[i] == '\\') {
      if (i > start) parts.push_back(cwd.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string tail;
  const std::size_t from = parts.size() > 2 ? parts.size() - 2 : 0;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!tail.empty()) tail += '/';
    tail += parts[i];
  }
  return "…/" + tail;
}

std::string_view status_code(std::string_view status) {
  if (status == "offline" || status == "idle") return kDim;
  if (status == "busy") return kYellow;
  // With an empty code, paint writes ESC[m, which is a reset, so the text shows in the terminal's
  // plain style.
  return "";
}

void rtrim(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

}  // namespace

std::string sentence(std::string_view words) {
  std::string out(words);
  // Only ASCII a to z is raised, so a first letter of several bytes is not damaged. Empty input
  // stays empty.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

// NO_COLOR counts as soon as it exists, even with an empty value.
bool color_enabled() { return ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr; }

std::string paint(bool enabled, std::string_view code, std::string_view t) {
  // Blank text is returned without codes, so an empty padded cell stays plain spaces.
  if (!enabled || text::is_blank(t)) return std::string(t);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += t;
  out += "\x1b[0m";
  return out;
}

std::string link_text(const ipc::MachineInfo& m, std::int64_t now_ms) {
  // The order decides when several flags are set: this machine first, then online, then still
  // being reached, then last seen. An online machine with link "relay" and 40 ms reads "relay
  // 40ms".
  if (m.is_me) return "this machine";
  if (m.online) {
    std::string kind = m.link.value_or("connected");
    if (m.rtt_ms) return kind + " " + std::to_string(*m.rtt_ms) + "ms";
    return kind;
  }
  if (m.reaching) return "still being reached";
  if (m.last_seen) return "offline " + util::elapsed_text(*m.last_seen, now_ms);
  return "not seen yet";
}

std::string machine_line(const ipc::MachineInfo& m, std::int64_t now_ms, bool colour) {
  const bool up = m.is_me || m.online;
  std::string dot = up ? paint(colour, kGreen, "●") : paint(colour, kDim, "○");
  std::string block = paint(colour, kBold, name_text(m) + " · " + m.machine + " ·");
  std::string_view code = kDim;
  // An online machine without a known link compares unequal to "relay" and so turns green. This
  // machine keeps the dim text although its dot is green.
  if (m.online && !m.is_me) code = m.link == std::optional<std::string>("relay") ? kYellow : kGreen;
  return dot + " " + block + " " + paint(colour, code, link_text(m, now_ms));
}

StatusRow status_row(const ipc::SessionInfo& s, std::int64_t now_ms) {
  StatusRow row;
  row.name = s.name;
  row.agent = s.agent;
  if (s.since) {
    const std::string age = util::elapsed_text(*s.since, now_ms);
    // "live" becomes "up" and the age, while other words stay in front of the age. Without a start
    // time the status word is shown as it is, "live" included.
    row.status = s.status == "live" ? "up " + age : s.status + " " + age;
  } else {
    row.status = s.status;
  }
  if (s.repo) {
    // The repository wins over the folder. A folder is shown whole up to 32 characters and
    // shortened to its last two components beyond that.
    row.place = s.branch ? *s.repo + "@" + *s.branch : *s.repo;
  } else if (text::scalar_count(s.cwd) <= 32) {
    row.place = s.cwd;
  } else {
    row.place = short_place(s.cwd);
  }
  return row;
}

void session_lines(const ColumnWidths& w, std::string& out, const ipc::SessionInfo& s, const StatusRow& row) {
  const std::string sep(w.separator, ' ');
  std::string tag;
  switch (s.tier) {
    case ipc::DeliveryTier::Push: tag = paint(w.colour, kGreen, "push"); break;
    case ipc::DeliveryTier::Turn: tag = paint(w.colour, kCyan, "turn"); break;
    case ipc::DeliveryTier::Pull: tag = paint(w.colour, kDim, "pull"); break;
    case ipc::DeliveryTier::None: tag = paint(w.colour, kDim, "not on zephanor-network"); break;
  }
  std::string line = "  ";
  line += paint(w.colour, kBold, pad(row.name, w.name));
  line += sep + paint(w.colour, kDim, pad(row.agent, w.agent));
  // The colour is chosen from the session's raw status, because row.status may already hold the
  // age and would match none of the known words.
  line += sep + paint(w.colour, status_code(s.status), pad(row.status, w.status));
  line += sep + pad(row.place, w.place);
  line += sep + tag;
  if (s.unread > 0) line += " · " + paint(w.colour, kYellow, std::to_string(s.unread) + " unread");
  if (s.is_me) line += " · " + paint(w.colour, kBold, "← you");
  rtrim(line);
  out += line;
  out += '\n';
  if (s.doing) {
    out += "  ";
    // Indents the activity to the agent column: with names 8 wide and a separator of 3, it starts
    // after 2 + 8 + 3 = 13 blanks.
    out.append(w.name, ' ');
    out += sep;
    out += paint(w.colour, kDim, (w.agent_form ? "doing: " : "↳ ") + *s.doing);
    out += '\n';
  }
}

std::string print_status(const ipc::Directory& d, bool agent_form, bool colour) {
  return print_status(d, agent_form, colour, util::now_ms());
}

std::string print_status(const ipc::Directory& d, bool agent_form, bool colour, std::int64_t now_ms) {
  std::vector<StatusRow> rows;
  rows.reserve(d.sessions.size());
  for (const auto& s : d.sessions) rows.push_back(status_row(s, now_ms));

  ColumnWidths w;
  w.separator = agent_form ? 2 : 3;
  w.agent_form = agent_form;
  w.colour = colour;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // In the agent form, such sessions are only counted under a listed machine, so they must not
    // widen the columns of those printed.
    if (agent_form && d.sessions[i].tier == ipc::DeliveryTier::None) continue;
    w.name = std::max(w.name, width_of(rows[i].name));
    w.agent = std::max(w.agent, width_of(rows[i].agent));
    w.status = std::max(w.status, width_of(rows[i].status));
    w.place = std::max(w.place, width_of(rows[i].place));
  }

  std::string out;
  const std::string title = d.team      ? paint(colour, kDim, "team") + " " + paint(colour, kBold, *d.team)
                           : d.removed ? paint(colour, kDim, "no team (this machine only)")
                                       : paint(colour, kDim, "no team yet (this machine only)");
  out += title + " " + paint(colour, kDim, "· you are " + d.person + " on " + d.machine) + "\n";
  if (!d.team && d.removed) out += sentence(*d.removed) + "\n";
  // Under a filter, a machine without sessions shown may have sessions the filter hid.
  const std::string none = d.filter ? "no sessions matching '" + *d.filter + "'" : std::string("no sessions");

  // Marks the sessions whose machine is listed; those left unmarked are printed after the
  // machines, so none is lost when its machine is missing from the list.
  std::vector<bool> shown(d.sessions.size(), false);
  std::vector<std::string> without_sessions;
  for (const auto& m : d.machines) {
    std::vector<std::size_t> mine;
    for (std::size_t i = 0; i < d.sessions.size(); ++i) {
      // Both parts are needed, since two people may have machines of the same name.
      if (d.sessions[i].person == m.person && d.sessions[i].machine == m.machine) {
        mine.push_back(i);
        shown[i] = true;
      }
    }
    if (!agent_form) {
      if (mine.empty()) {
        out += "\n" + machine_line(m, now_ms, colour) + "  " + paint(colour, kDim, none) + "\n";
      } else {
        out += "\n" + machine_line(m, now_ms, colour) + "\n";
        for (auto i : mine) session_lines(w, out, d.sessions[i], rows[i]);
      }
      continue;
    }
    if (mine.empty()) {
      // The agent form saves lines by collecting machines without sessions into a single line
      // after the others.
      without_sessions.push_back(name_text(m) + " · " + m.machine + " (" + link_text(m, now_ms) + ")");
      continue;
    }
    out += name_text(m) + " · " + m.machine + " · " + link_text(m, now_ms) + "\n";
    std::size_t hidden = 0;
    // Sessions that can't be messaged are reduced to a count, which leaves the agent only names it
    // can write to under this machine.
    for (auto i : mine) {
      if (d.sessions[i].tier == ipc::DeliveryTier::None)
        ++hidden;
      else
        session_lines(w, out, d.sessions[i], rows[i]);
    }
    if (hidden > 0)
      out += "  + " + std::to_string(hidden) + " session" + (hidden == 1 ? "" : "s") +
             " without zephanor-network (can't be messaged)\n";
  }
  for (std::size_t i = 0; i < d.sessions.size(); ++i) {
    if (shown[i]) continue;
    const auto& s = d.sessions[i];
    // No machine record exists for this session, so the heading has no link state. Each such
    // session gets its own heading, even when two share a machine.
    out += (agent_form ? "" : "\n") + paint(colour, kBold, s.person + " · " + s.machine) + "\n";
    session_lines(w, out, s, rows[i]);
  }

  if (agent_form) {
    if (!without_sessions.empty()) {
      out += none + ": ";
      for (std::size_t i = 0; i < without_sessions.size(); ++i) {
        if (i) out += ", ";
        out += without_sessions[i];
      }
      out += "\n";
    }
    if (d.invite_line) out += "Invite people with this line: " + *d.invite_line + "\n";
    // The legend explains the tags in the rows, so it is left out when there are no sessions.
    if (!d.sessions.empty())
      out += "push = sees messages right away, even when idle · turn = at its next step · pull = when it checks\n";
  } else if (!d.sessions.empty()) {
    out += "\n" + paint(colour, kDim, "push: sees it right away · turn: at its next step · pull: when it checks") + "\n";
  }
  return out;
}

std::string print_team(const ipc::TeamInfo& team) { return print_team(team, util::now_ms()); }

std::string print_team(const ipc::TeamInfo& team, std::int64_t now_ms) {
  std::string out = "team " + team.name + " · relay: " + team.relay.value_or("Sorvel's (the default)") + "\n";
  if (team.relay_refusal) out += "  ! " + *team.relay_refusal + "; this machine tries again, waiting longer each time\n";
  // Widths are measured over the whole list before the first row is printed, and the name's width
  // includes the " (verified)" suffix.
  std::size_t w1 = 0, w2 = 0;
  for (const auto& m : team.machines) {
    w1 = std::max(w1, width_of(name_text(m)));
    w2 = std::max(w2, width_of(m.machine));
  }
  for (const auto& m : team.machines)
    out += "  " + pad(name_text(m), w1) + "  " + pad(m.machine, w2) + "  " + link_text(m, now_ms) + "\n";
  return out;
}

}  // namespace zn::render
