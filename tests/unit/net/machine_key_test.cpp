/*
 * Tests how a machine's private key is loaded from a file of 32 raw seed bytes, and created when
 * the file is missing. The fixture gives each test a new folder and points the environment at it,
 * because load_machine_key takes no path and finds its folder there; the other two loaders are
 * given a path. The tests then compare the returned key with the bytes on disk. A rule runs
 * through them: something already at the key's path is used or reported as an error, but not
 * replaced, and no temporary file stays behind.
 */
#include "net/machine_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "rt/error.hpp"
#include "temp_dir.hpp"

namespace zn::net {
namespace {

namespace fs = std::filesystem;

using zn::test::slurp;

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class MachineKey : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zn-key-test-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl holds the real name only after this call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_HOME", dir_.c_str(), 1);
    key_ = dir_ / "machine.key";
  }
  void TearDown() override {
    std::error_code ec;
    // The folder has to be writable before its entries can be removed. Errors go to ec, so
    // cleaning up does not throw.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Everything in the folder apart from the key file itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != key_) out.push_back(e.path().filename().string());
    return out;
  }
  std::string load_error() {
    try {
      (void)load_machine_key();
      return "ok";
    } catch (const Error& e) {
      return e.short_form();
    }
  }

  fs::path dir_;
  fs::path key_;
};

TEST_F(MachineKey, CreatedOnceWithMode0600AndReadBackTheSame) {
  // With the umask cleared, the mode 0600 has to come from the code that creates the file. Under a
  // umask of 077 a file created with 0666 would end up as 0600 as well and hide the difference.
  mode_t old = ::umask(0);
  auto first = load_machine_key();
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::string bytes = slurp(key_);
  EXPECT_EQ(bytes, std::string(first.seed().begin(), first.seed().end()));
  EXPECT_TRUE(leftovers().empty());

  auto second = load_machine_key();
  EXPECT_EQ(second.public_key(), first.public_key());
  EXPECT_EQ(slurp(key_), bytes);
}

TEST_F(MachineKey, ExistingSeedIsUsedAsItIs) {
  // A known ed25519 pair: if loading changed the seed in some way, the public key derived from it
  // would no longer match.
  auto raw = *crypto::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::string seed(raw.begin(), raw.end());
  spit(key_, seed);
  EXPECT_EQ(crypto::hex(load_machine_key().public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST_F(MachineKey, WrongLengthIsCorruptAndLeftAlone) {
  // 31 and 33 lie on either side of the right length. An empty file is corrupt too: it is not
  // taken for a missing key and filled.
  for (size_t len : {0, 1, 31, 33, 64}) {
    std::string bytes(len, '\x5a');
    spit(key_, bytes);
    EXPECT_EQ(load_error(), key_.string() + " is corrupt") << len;
    EXPECT_EQ(slurp(key_), bytes) << len;
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(MachineKey, UnreadableFileIsAnErrorAndLeftAlone) {
  // A folder in the key's place: opening works, reading fails.
  fs::create_directory(key_);
  spit(key_ / "inside", "x");
  std::string err = load_error();
  EXPECT_NE(err.find("cannot read " + key_.string()), std::string::npos) << err;
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
  EXPECT_EQ(slurp(key_ / "inside"), "x");
  fs::remove_all(key_);

  if (::geteuid() != 0) {  // the superuser reads files of any mode
    std::string bytes(32, '\x11');
    spit(key_, bytes);
    fs::permissions(key_, fs::perms::none);
    err = load_error();
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
    // Without read permission slurp could not show that the bytes are unchanged, so the rights
    // come back first.
    fs::permissions(key_, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(key_), bytes);
  }
}

// The dispatch central's key: a file that exists but cannot be read is never read again nor replaced;
// the exclusive create fails on it and that is the error.
TEST_F(MachineKey, UnsharedKeyThatCannotBeReadGivesTheCreatesError) {
  fs::create_directory(key_);
  spit(key_ / "inside", "x");
  std::string err;
  try {
    load_or_create_unshared_key(key_);
  } catch (const Error& e) {
    err = e.short_form();
  }
  EXPECT_EQ(err, "cannot create " + key_.string() + ": File exists");
  EXPECT_EQ(slurp(key_ / "inside"), "x");
  EXPECT_TRUE(leftovers().empty());
  fs::remove_all(key_);

  // With the folder gone, the first call creates the key and the second has to read the same one
  // back.
  auto made = load_or_create_unshared_key(key_);
  EXPECT_EQ(load_or_create_unshared_key(key_).public_key(), made.public_key());
  spit(key_, std::string(31, 'k'));
  try {
    load_or_create_unshared_key(key_);
    ADD_FAILURE() << "a short key was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), key_.string() + " is corrupt");
  }
}

TEST_F(MachineKey, MissingStateFolderIsAnError) {
  // The state folder itself is missing here: loading must fail and must not create it. SetUp sets
  // the variable afresh for the next test.
  fs::path gone = dir_ / "gone";
  ::setenv("ZEPHANOR_NETWORK_HOME", gone.c_str(), 1);
  EXPECT_NE(load_error(), "ok");
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(MachineKey, RacingCreatorsAllGetTheSameKey) {
  constexpr int threads = 8;
  for (int round = 0; round < 20; ++round) {
    // A new path for each round, since threads compete to create the key only while its file is
    // missing.
    fs::path path = dir_ / fmt::format("race-{}.key", round);
    std::barrier start(threads);
    std::vector<crypto::PublicKey> got(threads);
    std::vector<std::string> errors(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&, i] {
        // Holds the threads until all eight have arrived, so that their calls overlap as far as
        // possible.
        start.arrive_and_wait();
        try {
          // Each thread writes only to its own slot, and the slots are read after the joins, so no
          // lock is needed.
          got[i] = load_or_create_key(path).public_key();
        } catch (const Error& e) {
          errors[i] = e.short_form();
        }
      });
    for (auto& t : pool) t.join();
    // The errors matter as much as the keys: if all threads failed, their default keys would still
    // equal one another.
    for (int i = 0; i < threads; ++i) {
      EXPECT_EQ(errors[i], "");
      EXPECT_EQ(got[i], got[0]);
    }
    EXPECT_EQ(fs::file_size(path), 32u);
    EXPECT_EQ(load_or_create_key(path).public_key(), got[0]);
  }
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace zn::net
