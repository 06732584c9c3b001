#pragma once
// The who-list and the team as text: the terminal form for a person (padded columns, colours when
// enabled) and the agent form for the list_team tool (no colours, sessions that can't be messaged
// only counted, the invite line added).

#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/records.hpp"

namespace zn::render {

// An error's words as a line of their own: a capital first letter and a full stop.
std::string sentence(std::string_view words);

// Standard output is a terminal and NO_COLOR is not set (even empty turns colours off). Not cached.
bool color_enabled();
// "\x1b[{code}m{text}\x1b[0m" when enabled and the text is not blank; the text unchanged otherwise.
std::string paint(bool enabled, std::string_view code, std::string_view text);

// How a machine is reached: "this machine", "direct 14ms", "connected", "offline 3h", "not seen yet".
std::string link_text(const ipc::MachineInfo& machine, std::int64_t now_ms);
// One machine line of the terminal form, without a line break.
std::string machine_line(const ipc::MachineInfo& machine, std::int64_t now_ms, bool colour);

struct ColumnWidths {
  std::size_t name = 0, agent = 0, status = 0, place = 0;
  std::size_t separator = 3;
  bool agent_form = false;
  bool colour = false;
};
// The four texts of one session's row, computed before any line is written.
struct StatusRow {
  std::string name, agent, status, place;
};
StatusRow status_row(const ipc::SessionInfo& session, std::int64_t now_ms);
// Appends one session's line and, when it is doing something, its doing line.
void session_lines(const ColumnWidths& widths, std::string& out, const ipc::SessionInfo& session,
                   const StatusRow& row);

std::string print_status(const ipc::Directory& directory, bool agent_form, bool colour);
std::string print_status(const ipc::Directory& directory, bool agent_form, bool colour, std::int64_t now_ms);

// The team's machines in columns; never coloured.
std::string print_team(const ipc::TeamInfo& team);
std::string print_team(const ipc::TeamInfo& team, std::int64_t now_ms);

}  // namespace zn::render
