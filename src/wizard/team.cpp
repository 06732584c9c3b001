/*
 * Takes a person from no team to a working membership: a name, then a team created or joined, then
 * the detected agents wired, then a closing message. Someone already in a team only gets a
 * summary. Requests go to the daemon, and after a create, join or leave the code waits for the
 * daemon holding the lock to exit before it goes on. Failures that the flow wants to handle are
 * first turned into values, so the join loop can explain them, ask again and retry; the others
 * leave as errors, with cancels ended politely at the entry point.
 */
#include "wizard/team.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "config/config.hpp"
#include "services/services.hpp"
#include "ipc/protocol.hpp"
#include "render/terminal.hpp"
#include "render/text.hpp"
#include "team/invite.hpp"
#include "util/slug.hpp"

namespace zn::wizard {

namespace {

const char* const kAskAgents = "\"who's on the team?\"";

// The request's error, or none when it succeeded.
template <typename F>
asio::awaitable<std::optional<Error>> attempt(F&& request) {
  // A coroutine cannot co_await inside a catch handler, so the failure is carried out as a value
  // and callers can await more requests while dealing with it. The request is held by reference,
  // so the result has to be awaited in the same expression that makes the lambda.
  try {
    co_await request();
  } catch (...) {
    // Catches exceptions of any type, so a caller that drops the result goes on as if nothing had
    // failed.
    co_return Error::from_current_exception();
  }
  co_return std::nullopt;
}

// Ends the spinner in its error style with the whole chain of the error.
void spin_failed(prompt::Prompter& p, const Error& e) { p.spinner_stop(render::stderr_text(e.short_form()), false); }

// Waits for the daemon that was holding the lock to end: it restarts by exiting after a team change.
asio::awaitable<void> await_restart(const TeamDeps& d, std::optional<std::uint32_t> holder) {
  co_await d.daemon.wait_daemon_exit(holder);
}

asio::awaitable<ipc::TeamInfo> create(prompt::Prompter& p, const TeamDeps& d, const TeamInput& in,
                                      const std::string& person) {
  std::string name = in.team_name ? *in.team_name : p.input({"Name your team", "the boys", "", validate_name});
  p.spinner_start("Creating the team...");
  ipc::TeamInfo made;
  auto failed = co_await attempt([&]() -> asio::awaitable<void> {
    made = co_await d.daemon.team_info(ipc::req::CreateTeam{name, person, std::nullopt, std::nullopt});
  });
  if (failed) {
    spin_failed(p, *failed);
    // The spinner has shown the error; throwing it as well ends the wizard before any agent is set
    // up.
    throw *failed;
  }
  co_await await_restart(d, d.daemon.daemon_running());
  p.spinner_stop(render::stderr_text(fmt::format("Created team {}. You are {} on {}.", made.name, made.person,
                                                 made.machine)),
                 true);
  co_return made;
}

asio::awaitable<void> join(prompt::Prompter& p, const TeamDeps& d, std::optional<std::string> ticket,
                           std::string person) {
  const std::string placeholder = std::string(services::kJoinPage) + "/join/#…";
  // Each pass tries the current ticket and person. A failure changes one of them, leaves the old
  // team or repeats the same try; the loop ends only by joining or by throwing.
  for (;;) {
    // Asked only when no ticket is held, so one given by the caller or kept from the last pass is
    // used without a question.
    if (!ticket) ticket = p.input({"Paste the team link", placeholder, "", validate_invite});
    p.spinner_start("Joining...");
    ipc::TeamInfo joined;
    auto failed = co_await attempt([&]() -> asio::awaitable<void> {
      joined = co_await d.daemon.team_info(ipc::req::Join{*ticket, person, std::nullopt, true});
    });
    if (!failed) {
      co_await await_restart(d, d.daemon.daemon_running());
      p.spinner_stop(render::stderr_text(fmt::format("Joined team {} as {} on {}.", joined.name, joined.person,
                                                     joined.machine)),
                     true);
      co_return;
    }
    // Decided on the top-level message alone: a cause that happens to say "reach" does not keep a bad link.
    const std::string& top = failed->message();
    if (top.starts_with("already in team")) {
      // The advice after the team's name is cut off: "already in team x. To switch, ..." shows as
      // "You're already in team x." Without that marker the whole message is kept.
      p.spinner_stop(render::stderr_text("You're " + top.substr(0, top.find(". To switch")) + "."), false);
      if (!p.confirm("Leave it and join this team instead?", false))
        throw Error("not joined; you're still in your old team");
      // Read before the leave request, since afterwards the old daemon may already be gone and
      // there would be no holder to wait for.
      auto holder = d.daemon.daemon_running();
      // Not wrapped in `attempt`: a leave that fails ends the join with its error. Once it
      // succeeds, the next pass repeats the join with the same ticket and person.
      co_await d.daemon.request_unit(ipc::req::Leave{false});
      co_await await_restart(d, holder);
    } else if (failed->code() == ipc::kNameTaken) {
      p.spinner_stop(render::stderr_text("Someone in the team is already called " + person + "."), false);
      // Another machine of that person's comes in as them with a code of their own machines, never under
      // another name, which would make a second person of them.
      const std::string& cmd = d.setup.cmd;
      const std::string who = p.select(
          "Is that you, on another machine?",
          {{"me", "Yes, it's me", fmt::format("join with a code from `{} invite --me` run on a machine of yours", cmd)},
           {"other", "No, someone else", "pick another name"}},
          0);
      // "Me" swaps the ticket and keeps the name; the other answer keeps the ticket and swaps the
      // name. Either way the next pass has both and asks for nothing more.
      if (who == "me")
        ticket = p.input({fmt::format("On a machine of yours in the team, run `{} invite --me`; paste its code", cmd),
                          "plum-tiger-lake-orbit", "", validate_invite});
      else
        person = util::slug(p.input({"Pick another name", "", "", validate_name}));
    } else {
      spin_failed(p, *failed);
      if (!p.confirm("Try again?", true)) throw Error("not joined");
      // A message with "reach" in it is taken as a connection problem, so the same ticket is tried
      // again. With other failures the ticket is dropped and the next pass asks for a new one.
      if (top.find("reach") == std::string::npos) ticket.reset();
    }
  }
}

// Whether any agent was set up.
asio::awaitable<bool> set_up_agents(prompt::Prompter& p, const TeamDeps& d) {
  const std::filesystem::path exe = d.setup.exe();
  setup::SetupPlan plan;
  plan.exe = exe;
  // Takes in each detected agent without asking, unlike the setup wizard's page, and removes none.
  for (const auto& a : d.setup.detect(exe)) plan.install.push_back(a.key);
  plan.service = setup::ServiceRequest::install;
  p.spinner_start("Setting up your agents...");
  // The daemon that runs again by now would hold on to the old wiring; the login service starts a new one.
  co_await attempt([&]() -> asio::awaitable<void> {
    if (d.setup.stop) co_await d.setup.stop();
  });
  setup::SetupOutcome outcome;
  auto failed = co_await attempt([&]() -> asio::awaitable<void> { outcome = co_await d.setup.apply(std::move(plan)); });
  if (failed) {
    spin_failed(p, *failed);
    throw *failed;
  }
  p.spinner_stop(set_up_text(outcome.agents), true);
  if (outcome.service == setup::ServiceRequest::install) p.success("Runs in the background, from login");
  for (const auto& note : outcome.notes) p.warning(note);
  // Goes by the agents the outcome reports, not those detected; team_page picks its closing hint
  // from it.
  co_return !outcome.agents.empty();
}

}  // namespace

std::optional<std::string> validate_name(const std::string& text) {
  // Tests the slug, not the text: "!!" is refused because nothing of it would remain. Callers that
  // slug an accepted answer therefore get a name that is not empty.
  if (util::slug(text).empty()) return "letters or digits, please";
  return std::nullopt;
}

std::optional<std::string> validate_invite(const std::string& text) {
  // Looks for a marker anywhere in the text, so a whole pasted line with a link inside passes.
  // This is only a first filter; the join request decides whether the ticket works.
  if (text.find("tl1-") != std::string::npos || text.find("vantor1") != std::string::npos || team::parse_code(text))
    return std::nullopt;
  return "paste the team link your friend sent";
}

std::string ask_person_name(prompt::Prompter& p) {
  const std::string fallback = config::default_person(config::load_config().person);
  return util::slug(p.input({"What should teammates call you?", "", fallback, validate_name}));
}

std::string set_up_text(const std::vector<std::string>& names) {
  if (names.empty()) return "No coding agents found on this machine (yet)";
  std::string list = names.back();
  if (names.size() > 1) {
    std::string head;
    // Joins all names but the last with commas: for a, b, c the head is "a, b" and the result "a,
    // b and c".
    for (std::size_t i = 0; i + 1 < names.size(); ++i) head += (i ? ", " : "") + names[i];
    list = head + " and " + list;
  }
  return "Set up " + list;
}

asio::awaitable<std::string> show_team_link(prompt::Prompter& p, const TeamDeps& deps, bool new_link) {
  const ipc::LinkInfo link = co_await deps.daemon.link_info(ipc::req::Link{new_link});
  // What the note asks to send is the invite line, as `link` gives it: that is what is copied and shown.
  const std::string line = team::invite_line(link.url);
  // A failed copy only drops the remark from the note's title; the line is still returned.
  const bool copied = deps.copy_to_clipboard(line);
  p.note("Team link for " + render::stderr_text(link.team) + (copied ? " (on your clipboard)" : ""),
         fmt::format("Send the invite line below: whoever pastes it to their agent joins.\nIt works for everyone "
                     "until `{} link --new`.",
                     deps.setup.cmd));
  // Returned rather than printed, so that the caller can put it on standard output after its
  // outro.
  co_return line;
}

asio::awaitable<void> team_page(prompt::Prompter& p, const TeamDeps& d, TeamInput in) {
  const std::string& cmd = d.setup.cmd;
  p.intro(" " + cmd + " ");

  std::optional<ipc::TeamInfo> current;
  // A failed request leaves `current` empty, which is treated as having no team: the wizard goes
  // on to its questions.
  co_await attempt([&]() -> asio::awaitable<void> { current = co_await d.daemon.team_info(ipc::req::Team{}); });
  if (current) {
    p.info(render::stderr_text(
        fmt::format("You're in team {} as {} on {}.", current->name, current->person, current->machine)));
    p.outro(fmt::format("`{}` shows who's around; `{} invite` gives you the team link.", cmd, cmd));
    co_return;
  }

  std::string person = in.person ? util::slug(*in.person) : ask_person_name(p);
  TeamMode mode = in.mode;
  if (mode == TeamMode::undecided) {
    // A ticket settles the question in favour of joining, but only when the caller has not fixed
    // the mode.
    if (in.ticket) {
      mode = TeamMode::join;
    } else {
      const std::vector<prompt::Item> items{{"join", "Join a team", "a friend sent me a link"},
                                            {"create", "Start a new team", ""}};
      mode = p.select("Start a new team, or join one?", items, 0) == "join" ? TeamMode::join : TeamMode::create;
    }
  }

  // Both return only after success and throw otherwise, so agents are set up only once this
  // machine is in a team.
  if (mode == TeamMode::create) co_await create(p, d, in, person);
  else co_await join(p, d, in.ticket, person);

  const bool agents = co_await set_up_agents(p, d);
  // With no agent set up yet there is none to ask: the question waits for the first one.
  const std::string ask = agents ? std::string("Ask any of your agents: ") + kAskAgents
                                 : fmt::format("Once an agent is installed, `{} setup` adds it; then ask it: {}", cmd,
                                               kAskAgents);

  if (mode == TeamMode::create) {
    const std::string line = co_await show_team_link(p, d, false);
    p.outro("Done. " + ask);
    d.print_out("\n" + line + "\n\n");
  } else {
    std::optional<ipc::TeamInfo> team;
    // Asked afresh to show the team as it stands after joining. If this fails, only the note is
    // left out.
    co_await attempt([&]() -> asio::awaitable<void> { team = co_await d.daemon.team_info(ipc::req::Team{}); });
    if (team) p.note("Your team", render::stderr_text(render::print_team(*team)));
    p.outro("You're in. " + ask);
  }
}

asio::awaitable<void> run_team_wizard(prompt::Prompter& p, const TeamDeps& deps, TeamInput input) {
  try {
    // The input is moved into the page's own parameter, so it lives as long as that coroutine; the
    // prompter and `deps` are references and must outlive the whole wizard.
    co_await team_page(p, deps, std::move(input));
  } catch (const Error& e) {
    if (!prompt::is_cancel(e)) throw;
    print_cancel_outro(p, deps.setup.cmd);
  }
}

}  // namespace zn::wizard
