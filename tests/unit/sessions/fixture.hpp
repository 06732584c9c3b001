#pragma once
// A daemon state over a throw-away state folder: a real database, this machine named ann@box, no team.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "sessions/sessions.hpp"
#include "daemon/state/state.hpp"
#include "rt/runtime.hpp"
#include "store/message.hpp"
#include "temp_dir.hpp"

namespace zn::test {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override;
  // The folders rules the store's configuration starts with.
  virtual std::map<std::string, std::string> off_folders() { return {}; }

  ipc::SessionReg reg(std::string key, std::string agent, std::string cwd, ipc::DeliveryTier tier = ipc::DeliveryTier::Pull,
                      std::optional<std::string> name = std::nullopt, std::optional<std::uint32_t> pid = std::nullopt);
  sessions::Registration add(std::optional<std::uint64_t> connection, const ipc::SessionReg& r);
  daemon::LiveSession* live(const std::string& key);
  std::optional<store::SessionRow> row(const std::string& name);
  // Stores an unread message for `to`; returns its id.
  std::string mail(const std::string& to, bool wake = true, const std::string& from = "bob/app");
  void put_row(store::SessionRow row);
  bool off_folder_empty() {
    daemon::StateLock lock(*s);
    return s->registry.off_folder.empty();
  }

  TempDir dir;
  daemon::SharedPtr s;
  std::unique_ptr<rt::Runtime> runtime;
};

}  // namespace zn::test
