/*
 * Checks the terminal prompter by typing keys into a pseudo-terminal and comparing both the
 * returned answer and the bytes drawn on the screen. The keys are written from a second thread,
 * because the asking call blocks until it has its answer. One test starts this same binary again
 * inside tmux, where real line wrapping and scrollback show whether redraws leave anything behind.
 * The rest call the line wrapper directly, or a scripted prompter that answers from a list and
 * keeps a transcript.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "prompt/prompt.hpp"
#include "wait.hpp"

namespace zn::prompt {
namespace {

// A pseudo-terminal whose slave side is the prompter's input and output; keys are typed ahead on the master.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
  }
  ~Pty() {
    // The typist uses master, so it has to finish before the descriptors close. Destroying a
    // thread that is still joinable would also end the program.
    if (typist.joinable()) typist.join();
    ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Keys arrive once the prompt has switched the terminal to raw mode, as a person's would.
  void type(std::string keys, bool then_close = false) {
    // Keys are copied, since the argument is gone once type() returns, while the thread reaches
    // master through this. Call it once per Pty: assigning over a running thread terminates the
    // program.
    typist = std::thread([this, keys, then_close] {
      // Before raw mode the terminal itself would act on the keys, for example turning \x03 into a
      // signal instead of input.
      usleep(150'000);
      if (::write(master, keys.data(), keys.size()) != (ssize_t)keys.size()) ADD_FAILURE() << "write";
      if (then_close) {
        // Gives the prompter time to read the keys before the terminal hangs up.
        usleep(50'000);
        ::close(master);
        // Leaves a valid descriptor in master, so the destructor closes this one and not a number
        // that is already closed.
        master = ::open("/dev/null", O_RDONLY);
      }
    });
  }
  std::thread typist;
  // Drains what was drawn until 20 ms pass without output. The bytes are consumed, so a second
  // call returns only what came later.
  std::string screen() const {
    std::string out;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The local flags hold echo, line buffering and signal keys, the settings raw mode changes, so
  // comparing them before and after a question shows whether the terminal was restored.
  tcflag_t lflag() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t.c_lflag;
  }
};

// Each item is the value returned as the answer, the label drawn for it, and a hint.
const std::vector<Item> kItems{{"accept", "Deliver it", "recommended"}, {"hold", "Hold it until I approve", ""},
                               {"refuse", "Refuse it", ""}};

TEST(TerminalPrompter, AnswersFromKeys) {
  struct Case {
    const char* name;
    std::string keys;
    std::function<std::string(Prompter&)> ask;
    std::string want;
  };
  // The escape sequences are the arrow keys: A up, B down, C right. For the wrapping case,
  // starting on index 2, the first down goes to 0 and the second to 1, which is "hold".
  std::vector<Case> cases{
      {"select starts on initial", "\r", [](Prompter& p) { return p.select("Q", kItems, 1); }, "hold"},
      {"select moves down and wraps", "\x1b[B\x1b[B\r", [](Prompter& p) { return p.select("Q", kItems, 2); }, "hold"},
      {"select moves up", "\x1b[A\r", [](Prompter& p) { return p.select("Q", kItems, 0); }, "refuse"},
      {"initial past the end is clamped", "\r", [](Prompter& p) { return p.select("Q", kItems, 9); }, "refuse"},
      {"multi keeps preselection", "\r",
       [](Prompter& p) {
         // The preselection is given as refuse, accept but comes back as accept+refuse: answers
         // follow the order of the items.
         auto v = p.multi_select("Q", kItems, {"refuse", "accept"});
         return v.size() == 2 ? v[0] + "+" + v[1] : std::string("?");
       },
       "accept+refuse"},
      {"multi empty choice", " \r",
       [](Prompter& p) { return std::to_string(p.multi_select("Q", kItems, {"accept"}).size()); }, "0"},
      {"multi toggles second", "\x1b[B \r",
       [](Prompter& p) {
         auto v = p.multi_select("Q", kItems, {});
         return v.empty() ? std::string() : v[0];
       },
       "hold"},
      {"input typed with backspace and UTF-8", "anx\x7f" "\xc3\xa9" "\r",
       [](Prompter& p) { return p.input({"Name?", "e.g. ann", "", {}}); }, "an\xc3\xa9"},
      {"input empty takes default", "\r", [](Prompter& p) { return p.input({"Name?", "", "box", {}}); }, "box"},
      {"confirm initial", "\r", [](Prompter& p) { return std::string(p.confirm("Q", true) ? "y" : "n"); }, "y"},
      {"confirm toggled", "\x1b[C\r", [](Prompter& p) { return std::string(p.confirm("Q", true) ? "y" : "n"); }, "n"},
      {"confirm by letter", "y", [](Prompter& p) { return std::string(p.confirm("Q", false) ? "y" : "n"); }, "y"},
  };
  for (const auto& c : cases) {
    Pty pty;
    tcflag_t before = pty.lflag();
    pty.type(c.keys);
    auto p = terminal_prompter(pty.slave, pty.slave);
    EXPECT_EQ(c.ask(*p), c.want) << c.name;
    // The prompter is still alive here, so the terminal must be restored when the question ends,
    // not when the prompter is destroyed.
    EXPECT_EQ(pty.lflag(), before) << c.name << ": terminal not restored";
  }
}

// Run inside tmux by the test below: one question on the pane's terminal, its answer into a file.
TEST(TerminalPrompterInTmux, AsksOnItsTerminal) {
  const char* answer = std::getenv("ZN_PROMPT_ANSWER");
  if (!answer) GTEST_SKIP() << "run by LongInputRedrawsInPlaceAtAnyWidth inside tmux";
  auto p = terminal_prompter(STDIN_FILENO, STDOUT_FILENO);
  const std::string got = p->input({"Paste the team link", "https://zephanor.net/join/#…", "", {}});
  // The waiting test polls for the answer file's existence, so the text is written under another
  // name and renamed: the file appears only once it is complete.
  const std::string tmp = std::string(answer) + ".tmp";
  std::ofstream(tmp) << got;
  std::filesystem::rename(tmp, answer);
}

// A team link longer than the terminal is wide, typed key by key into a real terminal (tmux) at 40, 80
// and 160 columns: each key redraws the question in place, so the screen and its scrollback end with
// the answered question once and no stray bar lines.
TEST(TerminalPrompter, LongInputRedrawsInPlaceAtAnyWidth) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zn-prompt-tmux-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Keeping the pane after its program exits lets the final screen still be captured; the history
  // holds any rows that scrolled off.
  std::ofstream(dir / "tmux.conf") << "set -g remain-on-exit on\nset -g history-limit 5000\n";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string link = "https://zephanor.net/join/#tl1-";
  // Pads the 31-character prefix to 269, which needs at least seven rows at 40 columns and still
  // two at 160.
  for (int i = 0; link.size() < 269; ++i) link += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
  std::string server;  // a server of its own for each width: one going away does not meet the next
  // Captures server by reference, so each call reaches the server of the width being tested.
  auto tmux = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"-L", server, "-f", (dir / "tmux.conf").string()};
    all.insert(all.end(), args.begin(), args.end());
    proc::Command cmd("tmux", all);
    return proc::run(cmd);
  };
  for (int width : {40, 80, 160}) {
    SCOPED_TRACE(width);
    server = dir.filename().string() + "-" + std::to_string(width);
    const fs::path answer = dir / ("answer-" + std::to_string(width));
    auto started = tmux({"new-session", "-d", "-x", std::to_string(width), "-y", "40", "env",
                         "ZN_PROMPT_ANSWER=" + answer.string(), self, "--gtest_filter=TerminalPrompterInTmux.*"});
    ASSERT_TRUE(started.exit.success()) << started.err;
    // Captures from the start of the scrollback to the end of the visible screen, so leftovers
    // that scrolled away are counted too.
    auto screen = [&] { return tmux({"capture-pane", "-p", "-S", "-", "-E", "-"}).out; };
    ASSERT_TRUE(zn::test::eventually([&] { return screen().find("Paste the team link") != std::string::npos; })) << screen();
    // With -l the link is sent as literal characters; Enter goes separately because it is a key
    // name.
    ASSERT_TRUE(tmux({"send-keys", "-l", link}).exit.success());
    ASSERT_TRUE(tmux({"send-keys", "Enter"}).exit.success());
    ASSERT_TRUE(zn::test::eventually([&] { return fs::exists(answer); })) << screen();
    std::ifstream in(answer);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), link);
    const std::string shown = screen();
    std::istringstream lines(shown);
    int questions = 0, bars = 0;
    // A redraw that failed to erase the previous one would leave a second question or extra rows
    // holding nothing but the bar. The finished drawing has exactly one of each.
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Paste the team link") != std::string::npos) ++questions;
      if (line.find_first_not_of(" ") != std::string::npos &&
          line.substr(line.find_first_not_of(" "), line.find_last_not_of(" ") - line.find_first_not_of(" ") + 1) ==
              "\xe2\x94\x82")
        ++bars;
    }
    EXPECT_EQ(questions, 1) << shown;
    EXPECT_EQ(bars, 1) << shown;
    // The kept pane would otherwise hold this server open after the answer.
    tmux({"kill-server"});
  }
  fs::remove_all(dir);
}

TEST(WrapLine, BreaksBetweenWordsAndKeepsTheGutter) {
  // The bar is three bytes but one column wide, and colour codes take no columns, so a row's width
  // cannot be read from its byte count.
  const std::string bar = "\xe2\x94\x82", cyan_mark = "\x1b[36m\xe2\x97\x86\x1b[0m",
                    cyan_bar = "\x1b[36m" + bar + "\x1b[0m";
  // The gutter takes 3 columns. At 12 columns 9 remain: "one two" fits in 7, and adding " three"
  // would need 13, so it moves down. At 7 columns two wide characters fill the remaining 4, and
  // the x goes to the next row.
  struct Case {
    const char* what;
    std::string line;
    std::size_t columns;
    std::vector<std::string> rows;
  } cases[] = {
      {"fits", bar + "  short", 80, {bar + "  short"}},
      {"words move whole", bar + "  one two three four", 12, {bar + "  one two", bar + "  three", bar + "  four"}},
      {"the mark's colour leads the next rows", cyan_mark + "  alpha beta", 10,
       {cyan_mark + "  alpha", cyan_bar + "  beta"}},
      {"a colour in force goes on after the gutter", bar + "  a \x1b[2m(bb cc)\x1b[0m", 8,
       {bar + "  a \x1b[2m(bb\x1b[0m", bar + "  \x1b[2mcc)\x1b[0m"}},
      {"a word wider than a row breaks at its end", bar + "  abcdefghij", 8, {bar + "  abcde", bar + "  fghij"}},
      {"wide characters count twice", bar + "  \xe4\xb8\x80\xe4\xb8\x80 x", 7,
       {bar + "  \xe4\xb8\x80\xe4\xb8\x80", bar + "  x"}},
      {"after the closing corner the rows go on without a bar", "\xe2\x94\x94  done now", 8,
       {"\xe2\x94\x94  done", "   now"}},
      {"no gutter: left to the terminal", "plain text without a mark", 10, {"plain text without a mark"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_line(c.line, c.columns), c.rows) << c.what;
}

// At 80 columns, as in a default terminal, the agents question breaks before a word and its second row
// keeps the gutter.
TEST(TerminalPrompter, LongQuestionsWrapAtWordsInTheGutter) {
  Pty pty;
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  // The size must be set before the question is drawn. The text is 80 columns and the gutter 3, so
  // 83 do not fit; the row ends after "enter to", at 74.
  ASSERT_EQ(::ioctl(pty.slave, TIOCSWINSZ, &size), 0);
  pty.type("\r");
  auto p = terminal_prompter(pty.slave, pty.slave);
  p->multi_select("Which agents should be on zephanor-network?  (space to toggle, enter to confirm)", kItems, {});
  const std::string shown = pty.screen();
  EXPECT_NE(shown.find("enter to\r\n\x1b[36m\xe2\x94\x82\x1b[0m  confirm)"), std::string::npos) << shown;
}

// A note, a warning and a select draw in colour, and under NO_COLOR (even empty) in none.
TEST(TerminalPrompter, NoColorDrawsWithoutColourCodes) {
  // Matches only colour and style codes, which end in m, so cursor movement is still allowed under
  // NO_COLOR.
  const std::regex colour("\x1b\\[[0-9;]*m");
  for (const char* no_color : {static_cast<const char*>(nullptr), "", "1"}) {
    SCOPED_TRACE(no_color ? std::string("NO_COLOR=") + no_color : std::string("NO_COLOR unset"));
    if (no_color) ::setenv("NO_COLOR", no_color, 1);
    else ::unsetenv("NO_COLOR");
    Pty pty;
    pty.type("\r");
    auto p = terminal_prompter(pty.slave, pty.slave);
    p->note("Team link", "Send the line below");
    p->warning("out of reach");
    EXPECT_EQ(p->select("Who's joining?", kItems, 0), "accept");
    const std::string shown = pty.screen();
    EXPECT_NE(shown.find("Deliver it"), std::string::npos) << shown;
    // Tests both directions: colour must appear when the variable is unset and be absent when it
    // is set, even to an empty string.
    EXPECT_EQ(std::regex_search(shown, colour), no_color == nullptr) << shown;
  }
  ::unsetenv("NO_COLOR");
}

TEST(TerminalPrompter, ValidatorMessageKeepsQuestionOpen) {
  Pty pty;
  // The lone x is refused, the backspace clears it from the field, and "ann" passes. The literal
  // is split because "\x7fa" would be read as one longer hex escape.
  pty.type("x\r\x7f" "ann\r");
  auto p = terminal_prompter(pty.slave, pty.slave);
  InputSpec spec{"Name?", "", "", [](const std::string& v) -> std::optional<std::string> {
                   if (v.size() < 2) return "too short";
                   return std::nullopt;
                 }};
  EXPECT_EQ(p->input(spec), "ann");
  EXPECT_NE(pty.screen().find("too short"), std::string::npos);
}

TEST(TerminalPrompter, CancelsAndRestoresTerminal) {
  struct Case {
    const char* name;
    std::string keys;
    bool close_master;
  };
  // A lone escape is also the first byte of an arrow key, so it counts as a cancel only when
  // nothing follows. In the truncated case \xc3 opens a two-byte character that "a" cannot
  // complete.
  std::vector<Case> cases{
      {"ctrl-c", "ab\x03", false},
      {"lone escape", "\x1b", false},
      {"not UTF-8", "a\xff", false},
      {"truncated UTF-8", "\xc3" "a", false},
      {"terminal closed", "ab", true},
  };
  for (const auto& c : cases) {
    Pty pty;
    tcflag_t before = pty.lflag();
    pty.type(c.keys, c.close_master);
    auto p = terminal_prompter(pty.slave, pty.slave);
    try {
      p->input({"Name?", "", "", {}});
      ADD_FAILURE() << c.name << ": no cancel";
    } catch (const Error& e) {
      // The cancel must survive being wrapped by a caller.
      EXPECT_TRUE(is_cancel(e.context("wizard"))) << c.name << ": " << e.what();
    }
    // Once the master is closed the terminal has hung up and its flags can no longer be read for
    // comparison.
    if (!c.close_master) EXPECT_EQ(pty.lflag(), before) << c.name;
  }
}

TEST(TerminalPrompter, SpinnerStopsCleanly) {
  Pty pty;
  auto p = terminal_prompter(pty.slave, pty.slave);
  p->spinner_start("Setting up...");
  // Lets the first spinner run for a while; the second is stopped straight after its start, so
  // both timings are covered.
  usleep(250'000);
  p->spinner_stop("Done", true);
  p->spinner_start("Again");
  p->spinner_stop("Broke", false);
  std::string s = pty.screen();
  EXPECT_NE(s.find("Setting up..."), std::string::npos);
  EXPECT_NE(s.find("Done"), std::string::npos);
  EXPECT_NE(s.find("Broke"), std::string::npos);
}

TEST(ScriptedPrompter, AnswersCancelsAndRecords) {
  // Answers are used in order, and a refused one uses up its place: Q4 takes both "x" and "ann",
  // so seven answers serve six questions. keep() returns the initial choice, here index 1, "hold".
  ScriptedPrompter p({Answer::keep(), Answer::pick("refuse"), Answer::picks({"hold"}), Answer::typed("x"),
                      Answer::typed("ann"), Answer::confirm(false), Answer::cancel()});
  EXPECT_EQ(p.select("Q1", kItems, 1), "hold");
  EXPECT_EQ(p.select("Q2", kItems, 0), "refuse");
  EXPECT_EQ(p.multi_select("Q3", kItems, {"accept"}), std::vector<std::string>{"hold"});
  InputSpec spec{"Q4", "", "", [](const std::string& v) -> std::optional<std::string> {
                   if (v.size() < 2) return "too short";
                   return std::nullopt;
                 }};
  EXPECT_EQ(p.input(spec), "ann");
  EXPECT_FALSE(p.confirm("Q5", true));
  try {
    p.confirm("Q6", true);
    ADD_FAILURE() << "no cancel";
  } catch (const Error& e) {
    EXPECT_TRUE(is_cancel(e));
  }
  // The brackets record the initial choice, not the answer: Q2 shows accept though refuse was
  // picked, and Q5 shows yes though the answer was no. A cancelled question is recorded as well.
  EXPECT_EQ(p.transcript, (std::vector<std::string>{"select: Q1 [hold]", "select: Q2 [accept]", "multi: Q3 [accept]",
                                                    "input: Q4", "invalid: too short", "confirm: Q5 [yes]",
                                                    "confirm: Q6 [yes]"}));
  EXPECT_THROW(p.confirm("Q7", true), Error);  // out of answers is a test fault, not a cancel
  // A pick that names none of the items throws instead of falling back to the initial choice.
  ScriptedPrompter wrong({Answer::pick("nope")});
  EXPECT_THROW(wrong.select("Q", kItems, 0), Error);
}

}  // namespace
}  // namespace zn::prompt
