#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/app/identity.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/desktop/keyring_control.hpp"
#include "tests/support/log_capture.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// A credential store held in memory whose operations can be made to fail.
struct FakeStore {
  // Empty means the store has no entry yet, which is different from a read that fails.
  std::optional<std::vector<std::uint8_t>> secret;
  bool open_fails = false, read_fails = false, write_fails = false;
  // Counts writes that succeeded; a refused one is not counted.
  int writes = 0;
  int locked_reads = 0;  // reads that find the entry locked before it opens

  // The returned functions hold a pointer to this store, so it must outlive them. They read the
  // flags when called, so a test may change a flag after making the opener.
  OpenCredential opener() {
    return [this](const std::string& service, const std::string& account) -> Result<os::CredentialEntry> {
      EXPECT_EQ(service, "com.morvaquint.tavro");
      EXPECT_EQ(account, "device-key");
      if (open_fails) return fail("no bus");
      return os::CredentialEntry{
          [this](bool) -> Result<os::StoredSecret> {
            if (read_fails) return fail("locked");
            // Counts down on each read: with locked_reads at 3, three reads report locked and the
            // fourth returns the secret.
            if (locked_reads > 0) {
              --locked_reads;
              return os::StoredSecret{os::StoredSecret::State::locked, {}};
            }
            // A default StoredSecret reports that there is no entry, the case in which a new key
            // is made and written.
            if (!secret) return os::StoredSecret{};
            return os::StoredSecret{os::StoredSecret::State::present, *secret};
          },
          [this](const std::vector<std::uint8_t>& bytes) -> Result<void> {
            if (write_fails) return fail("read-only");
            ++writes;
            secret = bytes;
            return {};
          }};
    };
  }
};

std::vector<char> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The second call must read the key back, not make another, so the public keys match and the write
// count stays at 1.
TEST(Identity, WorkingStoreKeepsTheKeyAndNeverWritesAFile) {
  TempDir dir;
  FakeStore store;
  auto first = load_or_create_key(dir.path, store.opener());
  ASSERT_TRUE(first);
  ASSERT_TRUE(store.secret);
  EXPECT_EQ(store.secret->size(), 32u);
  EXPECT_FALSE(fs::exists(dir.path / "identity.key"));
  auto second = load_or_create_key(dir.path, store.opener());
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(store.writes, 1);
  // The id is the Ed25519 public key of the stored seed.
  EXPECT_EQ(DeviceKey::from_seed(std::span<const std::uint8_t, 32>(store.secret->data(), 32)).public_key,
            first->public_key);
}

// One byte short and one byte over. A secret that is not exactly 32 bytes cannot be a seed, so a
// new key overwrites it.
TEST(Identity, WrongLengthCredentialIsReplaced) {
  for (std::size_t length : {31u, 33u}) {
    TempDir dir;
    FakeStore store;
    store.secret = std::vector<std::uint8_t>(length, 7);
    auto key = load_or_create_key(dir.path, store.opener());
    ASSERT_TRUE(key);
    EXPECT_EQ(store.secret->size(), 32u);
    EXPECT_EQ(store.writes, 1);
  }
}

// Locked must not be taken for missing: making a key at that point would overwrite the device's
// identity. The interval of 1 ms between reads keeps the three locked rounds short.
TEST(Identity, LockedStoreIsWaitedForAndNeverWritten) {
  TempDir dir;
  FakeStore store;
  store.secret = std::vector<std::uint8_t>(32, 9);
  store.locked_reads = 3;
  LogCapture log;
  auto key = load_or_create_key(dir.path, store.opener(), std::chrono::milliseconds(1));
  ASSERT_TRUE(key);
  EXPECT_EQ(std::vector<std::uint8_t>(key->seed.begin(), key->seed.end()), *store.secret);
  EXPECT_EQ(store.writes, 0);
  EXPECT_FALSE(fs::exists(dir.path / "identity.key"));
  EXPECT_TRUE(log.contains("warning credential store is locked; waiting for it to be unlocked"));
}

// An existing key file wins over making a new key, even with a working store, and its key is not
// copied into the store.
TEST(Identity, KeyFileIsKeptWhenTheStoreHoldsNoEntry) {
  TempDir dir;
  std::ofstream(dir.path / "identity.key", std::ios::binary) << std::string(32, 'k');
  FakeStore store;
  auto key = load_or_create_key(dir.path, store.opener());
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(key->seed.begin(), key->seed.end()), std::string(32, 'k'));
  EXPECT_EQ(store.writes, 0);
}

// Each case breaks a different step. When only the write fails, the read has already found no
// entry, so a new key exists and goes to the file instead.
TEST(Identity, FallsBackToTheKeyFileWithTheRightWarning) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*break_store)(FakeStore&);
    const char* warning;
  };
  const Case cases[] = {
      {"open fails", [](FakeStore& s) { s.open_fails = true; }, "warning credential store error: no bus; using key file"},
      {"read fails", [](FakeStore& s) { s.read_fails = true; }, "warning credential store error: locked; using key file"},
      {"write fails", [](FakeStore& s) { s.write_fails = true; }, "warning credential store unavailable, using key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeStore store;
    c.break_store(store);
    LogCapture log;
    // The data folder does not exist yet, so the fallback has to create it before it can write the
    // file.
    auto first = load_or_create_key(dir.path / "data", store.opener());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(log.contains(c.warning));
    const fs::path key_file = dir.path / "data" / "identity.key";
    EXPECT_EQ(file_bytes(key_file).size(), 32u);
    // The file holds the secret seed in plain bytes, so only its owner may read or write it. The
    // mask keeps just the nine permission bits.
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The store is still broken, so an equal key can only have come from the file.
    auto second = load_or_create_key(dir.path / "data", store.opener());
    EXPECT_EQ(second->public_key, first->public_key);
  }
}

// An empty file, one a byte short and one twice the length are each replaced by a fresh 32-byte
// key.
TEST(Identity, KeyFileOfTheWrongLengthIsReplaced) {
  for (std::size_t length : {0u, 31u, 64u}) {
    TempDir dir;
    std::ofstream(dir.path / "identity.key", std::ios::binary) << std::string(length, 'k');
    FakeStore store;
    store.open_fails = true;
    LogCapture log;
    auto key = load_or_create_key(dir.path, store.opener());
    ASSERT_TRUE(key);
    EXPECT_EQ(file_bytes(dir.path / "identity.key").size(), 32u);
  }
}

// The parent of the data folder is a regular file, so the folder cannot be created. With the store
// down too, the key could not be kept anywhere, and the call returns an error instead of an
// identity that would be gone at the next start.
TEST(Identity, UnwritableKeyFileIsAnError) {
  TempDir dir;
  std::ofstream(dir.path / "blocked") << "a file where the data folder should be";
  FakeStore store;
  store.open_fails = true;
  LogCapture log;
  auto key = load_or_create_key(dir.path / "blocked" / "data", store.opener());
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().text().find("Not a directory"), std::string::npos) << key.error().text();
}

// Each result is the text before the first dot: studio.local.example.org gives studio, and local,
// having no dot, stays whole. When nothing comes before the dot, the fixed name is used.
TEST(DeviceName, StripsEveryTrailingDotLocal) {
  const std::pair<const char*, const char*> cases[] = {
      {"studio.local", "studio"}, {"mybox.local.local", "mybox"}, {"local", "local"},
      {"box.localdomain", "box"}, {"studio.example.org", "studio"}, {"studio.local.example.org", "studio"},
      {".local", "Tavro device"}, {"", "Tavro device"}, {".example.org", "Tavro device"},
  };
  for (auto [host, name] : cases) EXPECT_EQ(device_name_from_host(host), name) << host;
  // The byte ff is never valid in UTF-8 and is replaced by U+FFFD, whose encoding is ef bf bd.
  EXPECT_EQ(device_name_from_host("b\xffx"), "b\xef\xbf\xbdx");
  EXPECT_FALSE(device_name().empty());
}

// Against a real Secret Service (gnome-keyring on a private session bus):
// run through tests/desktop/with-secret-service.
struct SecretService : ::testing::Test {
  // Skipping in SetUp keeps the test body from running, so no keyring is touched in an ordinary
  // run.
  void SetUp() override {
    if (std::getenv("TAVRO_SECRET_SERVICE") == nullptr)
      GTEST_SKIP() << "needs the Secret Service started by tests/desktop/with-secret-service";
  }
};

TEST_F(SecretService, KeyIsStoredOnceAndReadBack) {
  TempDir dir;
  LogCapture log;
  auto first = load_or_create_key(dir.path);
  ASSERT_TRUE(first) << first.error().text();
  // A fallback to the key file would have logged a warning, so an empty log shows that the real
  // store took the key.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_FALSE(fs::exists(dir.path / "identity.key"));

  // Opens the entry directly, under the service and account names that FakeStore also expects, to
  // look at it without going through load_or_create_key.
  auto entry = os::open_credential("com.morvaquint.tavro", "device-key");
  ASSERT_TRUE(entry) << entry.error().text();
  auto stored = entry->read_secret(false);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->state, os::StoredSecret::State::present);
  EXPECT_EQ(stored->bytes.size(), 32u);

  auto second = load_or_create_key(dir.path);
  EXPECT_EQ(second->public_key, first->public_key);

  // A 31-byte secret is not a key: a new one replaces it, and the id changes.
  ASSERT_TRUE(entry->write_secret(std::vector<std::uint8_t>(31, 1)));
  auto third = load_or_create_key(dir.path);
  ASSERT_TRUE(third);
  EXPECT_NE(third->public_key, first->public_key);
  EXPECT_EQ(entry->read_secret(false)->bytes.size(), 32u);
}

TEST_F(SecretService, LockedKeyringKeepsTheIdentity) {
  TempDir dir;
  auto first = load_or_create_key(dir.path);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(test::lock_login_keyring());

  LogCapture log;
  // The call blocks until the keyring opens, so it runs on its own thread and leaves this one free
  // to unlock it.
  auto pending = std::async(std::launch::async, [&] { return load_or_create_key(dir.path); });
  // The key is not taken from anywhere else while the keyring stays locked.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends when the warning appears, when the call returns early, or after 60 seconds. The wait_for
  // in the condition also serves as the 50 ms pause between looks at the log.
  while (!log.contains("warning credential store is locked; waiting for it to be unlocked") &&
         pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  // The loop can also end because the call returned, so this check makes sure that it is still
  // waiting for the lock.
  EXPECT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  const std::string unlocked = test::unlock_login_keyring(std::getenv("XDG_RUNTIME_DIR"), "test");
  ASSERT_EQ(unlocked, "");
  auto second = pending.get();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_FALSE(fs::exists(dir.path / "identity.key"));
  auto entry = os::open_credential("com.morvaquint.tavro", "device-key");
  ASSERT_TRUE(entry);
  auto stored = entry->read_secret(false);
  ASSERT_TRUE(stored);
  // The entry still holds the first seed, so waiting out the lock did not rewrite it.
  EXPECT_EQ(stored->bytes, std::vector<std::uint8_t>(first->seed.begin(), first->seed.end()));
}

}  // namespace
}  // namespace tavro
