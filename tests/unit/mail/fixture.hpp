#pragma once
// A daemon state over a throw-away state folder (a real database; this machine is ann@box, no team),
// with live sessions put straight into the map and a clock the test moves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "daemon/state/live_session.hpp"
#include "mail/state/state.hpp"
#include "daemon/state/state.hpp"
#include "ipc/records.hpp"
#include "rt/runtime.hpp"
#include "store/message.hpp"

namespace zn::test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zn-mail-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const {
    auto p = path / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

class Mail : public ::testing::Test {
 protected:
  void SetUp() override;

  // A live session under `key`, named `name` (a test changes it further under the state guard).
  void add(const std::string& key, const std::string& name, const std::string& agent = "cli",
                           ipc::DeliveryTier tier = ipc::DeliveryTier::Pull, bool hooked = true);
  // Moves the messaging clock on.
  void advance(std::chrono::steady_clock::duration d) { now += d; }
  // Messages stored for `to`, read straight from the table: id, read or not, held or not.
  struct Row {
    std::string id;
    bool read = false;
    bool held = false;
  };
  std::vector<Row> rows_for(const std::string& to);
  std::size_t message_count();
  // An inbox read of `key` started on the runtime, returned once it is registered as waiting.
  std::future<ipc::Inbox> waiting_read(const std::string& key, std::uint64_t wait_secs = 5);
  // The send op run on the runtime, its result or its error.
  ipc::SendResult run_send(ipc::req::Send request);
  // Runs `sql` on the daemon's database (a trigger that makes a later statement fail, say).
  void exec(const std::string& sql);
  // A fake agent program (a shell script) found through its *_BIN setting.
  std::filesystem::path fake_program(const std::string& name, const std::string& script);

  TempDir dir;
  daemon::SharedPtr s;
  std::unique_ptr<rt::Runtime> runtime;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

}  // namespace zn::test
