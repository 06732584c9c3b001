/*
 * Checks when a message is popped up on the user's desktop and what the sender is told when it is
 * not. The fixture registers a shell script as the desktop program, and the tests compare the
 * arguments and setting it recorded with the message sent. Message age is measured between the two
 * wall-clock values passed in, while the pause between pop-ups follows the fixture's clock, so
 * advance() affects only the latter.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "mail/notify.hpp"
#include "fixture.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

using namespace std::chrono_literals;

class Notify : public Mail {
 protected:
  store::Message message(std::string from, std::string to, std::int64_t sent_at) {
    store::Message m;
    m.from = std::move(from);
    m.to = std::move(to);
    m.body = "line one\nline two";
    m.sent_at = sent_at;
    return m;
  }
  // A registered desktop program that writes its arguments and one setting to a file.
  std::filesystem::path register_app(std::uint32_t pid) {
    const auto out = dir.path / "called";
    // The script fills a .tmp file and then renames it, so a test polling for the final name never
    // reads half-written output. mv has an absolute path because the fixture points PATH at a
    // folder that doesn't exist.
    auto prog = fake_program("desk", "for a in \"$@\"; do printf '%s|' \"$a\"; done > '" + out.string() +
                                         ".tmp'; printf '%s' \"$DESK_MODE\" >> '" + out.string() + ".tmp'; /bin/mv '" +
                                         out.string() + ".tmp' '" + out.string() + "'\n");
    // The trailing space and newline are deliberate input: whitespace after the object is
    // accepted, whereas other trailing text is refused.
    dir.write("state/app.json", "{\"pid\":" + std::to_string(pid) + ",\"command\":[\"" + prog.string() +
                                    "\",\"--from-daemon\"],\"env\":{\"DESK_MODE\":\"quiet\"}} \n");
    return out;
  }
};

TEST_F(Notify, AgeLimitAndNoDesktop) {
  const std::int64_t t = util::now_ms();
  // The limit is 15 * 60 * 1000 = 900'000 ms. One millisecond more is too old; exactly the limit
  // passes the age check and only then fails for want of a desktop.
  EXPECT_EQ(mail::notify_user(s, message("bob/a", "ann/x", t - 900'001), t).note,
            "not popped up: it's over 15 minutes old");
  auto shown = mail::notify_user(s, message("bob/a", "ann/x", t - 900'000), t);
  EXPECT_FALSE(shown.notified);
  EXPECT_EQ(shown.note, "not popped up: box has no desktop to show it on");
  // An age that overflows counts as old.
  EXPECT_EQ(mail::notify_user(s, message("bob/a", "ann/x", INT64_MIN), t).note,
            "not popped up: it's over 15 minutes old");
}

TEST_F(Notify, RegisteredProgramGetsVerbTitleAndOneLineTextOncePerPersonAMinute) {
  const auto out = register_app(static_cast<std::uint32_t>(::getpid()));
  const std::int64_t t = util::now_ms();
  auto first = mail::notify_user(s, message("bob/web", "ann/night", t), t);
  EXPECT_TRUE(first.notified);
  EXPECT_EQ(first.note, "popped up for ann (box)");
  // The call can return before the script has finished, so its output has to be waited for.
  zn::test::eventually([&] { return std::filesystem::exists(out); });
  std::ifstream in(out);
  std::string called((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument is followed by a bar and DESK_MODE comes last. The newline in the body has
  // become a space.
  EXPECT_EQ(called, "--from-daemon|notify|bob/web → night|line one line two|quiet");

  advance(59s);
  EXPECT_EQ(mail::notify_user(s, message("bob/web", "ann/night", t), t).note,
            "not popped up: box had one from bob a moment ago");
  EXPECT_TRUE(mail::notify_user(s, message("carol/x", "ann", t), t).notified);  // another person
  // Now 60 s after the first pop-up. The refusal at 59 s did not start a new minute, or this one
  // would be refused too.
  advance(1s);
  EXPECT_TRUE(mail::notify_user(s, message("bob/web", "ann/night", t), t).notified);
}

TEST_F(Notify, RegistrationOfAGoneProcessOrWithoutCommandIsIgnored) {
  register_app(0x7ffffff0);  // no such process
  // The command and env are the ones that work in the test above, so the pid alone causes the
  // refusal.
  EXPECT_FALSE(mail::read_desktop_registration("notify", {"t", "x"}));
  EXPECT_FALSE(mail::parse_registration("{\"pid\":1}"));
  EXPECT_FALSE(mail::parse_registration("{\"pid\":1,\"command\":[\"/bin/true\"]} x"));
  // A repeated key is refused even when both values agree.
  EXPECT_FALSE(mail::parse_registration("{\"pid\":1,\"pid\":1,\"command\":[\"/bin/true\"]}"));
  auto ok = mail::parse_registration("{\"pid\":1,\"command\":[\"/bin/true\"],\"other\":{}}");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->env.empty());
}

}  // namespace
}  // namespace zn::test
