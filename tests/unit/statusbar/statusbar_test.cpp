// The text status item: how icons and menus are written, and clicked identifiers read from a pipe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "statusbar/status_item.hpp"
#include "wait.hpp"

namespace zn::statusbar {
namespace {

using namespace std::chrono_literals;

// Output of the item, collected in memory.
struct Captured {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&data, &size);
  ~Captured() {
    std::fclose(file);
    std::free(data);
  }
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    close_write();
    if (r >= 0) ::close(r);
  }
  void put(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Pumps until `n` clicks came (or the hang guard passed).
std::vector<std::string> clicks(StatusItem& item, size_t n) {
  std::vector<std::string> all;
  zn::test::eventually([&] {
    item.pump(100ms);
    for (auto& c : item.take_clicks()) all.push_back(c);
    return all.size() >= n;
  });
  return all;
}

TEST(TextStatusItem, WritesIconsAndNestedMenusOneRowPerLine) {
  Captured out;
  Pipe in;
  auto item = text_status_item({"tip", "auto"}, in.r, out.file);
  item->set_icon({"bubble", {}, 0, 0}, std::nullopt);
  item->set_icon({"bubble.fill", {}, 0, 0}, " copied");
  item->set_menu({MenuItem::label("alpha · 나: ann on box"), MenuItem::line(),
                  MenuItem::sub("● bob mac", "sub:0",
                                {MenuItem::action("s1\nfake [hide]", "copy:s1@bob"), MenuItem::label("    doing"),
                                 MenuItem::line(), MenuItem::label("hint")}),
                  MenuItem::action("○ cy pc", "none"), MenuItem::action("숨기기", "hide")});
  EXPECT_EQ(out.text(),
            "icon: bubble\n"
            "icon: bubble.fill title: copied\n"
            "menu:\n"
            "  alpha · 나: ann on box (disabled)\n"
            "  ---\n"
            "  ● bob mac [sub:0] >\n"
            "    s1 fake [hide] [copy:s1@bob]\n"
            "        doing (disabled)\n"
            "    ---\n"
            "    hint (disabled)\n"
            "  ○ cy pc [none]\n"
            "  숨기기 [hide]\n");
}

TEST(TextStatusItem, EachInputLineIsOneClickAndOverlongLinesAreDropped) {
  Captured out;
  Pipe in;
  auto item = text_status_item({}, in.r, out.file);
  const std::string at_limit(kMaxClickLine, 'a'), over(kMaxClickLine + 1, 'b');
  in.put("link\n\ncopy:x@y\r\n" + over + "\n" + at_limit + "\nhi");
  in.put("de\n");
  EXPECT_EQ(clicks(*item, 4), (std::vector<std::string>{"link", "copy:x@y", at_limit, "hide"}));
  EXPECT_TRUE(item->take_clicks().empty());
}

TEST(TextStatusItem, PumpWaitsAtMostHalfASecondAndTakesAClickThatCameMeanwhile) {
  Captured out;
  Pipe in;
  auto item = text_status_item({}, in.r, out.file);
  // Capped: with the input open and silent, a pump asked to wait an hour returns (and waited).
  auto t0 = std::chrono::steady_clock::now();
  item->pump(60min);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_TRUE(item->take_clicks().empty());

  std::thread later([&] { in.put("link\n"); });
  EXPECT_EQ(clicks(*item, 1), std::vector<std::string>{"link"});
  later.join();

  // At the end of the input nothing more comes, and pumping still returns.
  in.close_write();
  t0 = std::chrono::steady_clock::now();
  item->pump(10min);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_TRUE(item->take_clicks().empty());
}

TEST(TextStatusItem, EndsWhileItsInputStaysOpen) {
  Captured out;
  Pipe in;
  { auto item = text_status_item({}, in.r, out.file); }
  SUCCEED();  // the reader thread was woken and joined, not left blocked on the pipe
}

}  // namespace
}  // namespace zn::statusbar
