// The Windows seams against the system's own implementations (under wine in
// this build's test runs): what they report, what they store where, and how
// they refuse.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "desktop/integration/toast.hpp"
#include "desktop/os/autostart.hpp"
#include "desktop/os/clipboard.hpp"
#include "desktop/os/credential_store.hpp"
#include "desktop/os/host_name.hpp"
#include "desktop/os/known_folders.hpp"
#include "desktop/os/launcher.hpp"
#include "desktop/os/package_identity.hpp"
#include "desktop/os/packaged_toast.hpp"
#include "desktop/os/private_folder.hpp"
#include "desktop/os/startup_task.hpp"
#include "desktop/os/system_language.hpp"
#include "desktop/os/windows/win32_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

TEST(WindowsSeams, KnownFoldersAreTheSystemsOwn) {
  auto app_data = os::app_data_folder();
  auto downloads = os::downloads_folder();
  auto profile = os::profile_folder();
  // Checked together before the dereferences below, since reading a missing result would be
  // undefined.
  ASSERT_TRUE(app_data && downloads && profile);
  EXPECT_TRUE(app_data->is_absolute());
  const wchar_t* appdata_env = _wgetenv(L"APPDATA");
  ASSERT_NE(appdata_env, nullptr);
  // The environment gives a second source for the same folder, so the test needs no fixed user
  // name or drive.
  EXPECT_EQ(*app_data, std::filesystem::path(appdata_env));
  const wchar_t* profile_env = _wgetenv(L"USERPROFILE");
  ASSERT_NE(profile_env, nullptr);
  EXPECT_EQ(*profile, std::filesystem::path(profile_env));
  // Compares just the last component, as a user can move this folder away from the profile.
  EXPECT_EQ(downloads->filename(), "Downloads");
  // No runtime folder is reported on Windows, so callers must cope with an empty result.
  EXPECT_FALSE(os::runtime_folder());
  auto program = os::running_program();
  ASSERT_TRUE(program);
  EXPECT_EQ(program->extension(), ".exe");
}

TEST(WindowsSeams, HostNameIsTheDnsHostName) {
  auto name = os::host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  // The NetBIOS name is the DNS host name's first label, upper case, cut to 15.
  wchar_t netbios[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // The constant leaves out the terminating null, hence the one extra. The size counts characters,
  // not bytes, and the call overwrites it with the length it wrote.
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(netbios, &size));
  // The label is cut at the dot first and at 15 after that: "workstation-kitchen.lan" gives
  // "workstation-kitchen", then "workstation-kit". Without a dot, find returns npos and the whole
  // name is kept.
  std::string label = name->substr(0, name->find('.')).substr(0, 15);
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(label, os::utf8_from_wide(netbios));
}

TEST(WindowsSeams, APlainProgramHasNoPackageIdentity) { EXPECT_FALSE(os::has_package_identity()); }

// The Windows Runtime parts serve only a packaged program. Without a package
// (as here, and under wine, which also lacks the classes) each one returns
// the system's reason instead of hanging or crashing.
TEST(WindowsSeams, RuntimePartsWithoutAPackageFailWithAReason) {
  auto state = os::startup_task_state("TavroStartup");
  ASSERT_FALSE(state);
  // The reason has to name the task, so that a log line tells which one failed.
  EXPECT_NE(state.error().text().find("TavroStartup"), std::string::npos) << state.error().text();
  EXPECT_FALSE(os::startup_task_request_enable("TavroStartup"));
  EXPECT_FALSE(os::startup_task_disable("TavroStartup"));

  // The file name holds &, < and >, which have a meaning of their own in XML.
  auto shown = os::show_packaged_toast(toast_xml("Pixel", "Saved a&b<c>.txt"));
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().text().empty());
}

TEST(WindowsSeams, CredentialRoundTripAndAbsence) {
  const std::string service = "com.morvaquint.tavro.test";
  auto entry = os::open_credential(service, "device-key");
  ASSERT_TRUE(entry) << entry.error().text();
  std::vector<std::uint8_t> secret(32);
  // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218. No value repeats or wraps, so a swapped, lost
  // or cut byte shows in the comparison.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_TRUE(entry->write_secret(secret));
  auto read = entry->read_secret(false);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->state, os::StoredSecret::State::present);
  EXPECT_EQ(read->bytes, secret);

  // Stored as a generic credential the Credential Manager lists by name.
  PCREDENTIALW stored = nullptr;
  // Reads past the seam, straight from the system. The target name is the account, a dot and then
  // the service, so changing that order would lose secrets stored earlier.
  ASSERT_TRUE(CredReadW(L"device-key.com.morvaquint.tavro.test", CRED_TYPE_GENERIC, 0, &stored));
  EXPECT_EQ(os::utf8_from_wide(stored->UserName), "device-key");
  // CredReadW allocates the record, and the caller must give it back with CredFree.
  CredFree(stored);

  // A shorter secret replaces the longer one whole.
  ASSERT_TRUE(entry->write_secret({1, 2, 3}));
  // Exactly three bytes must come back, with no tail of the earlier 32.
  EXPECT_EQ(entry->read_secret(false)->bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  // Opening does not need a stored secret. Its absence shows at the read, as a state in a
  // successful result and not as an error.
  auto other = os::open_credential(service, "no-such-account");
  ASSERT_TRUE(other);
  auto absent = other->read_secret(true);
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_EQ(absent->state, os::StoredSecret::State::absent);
  // The test works on the user's real credential store, so its entry is taken out again.
  CredDeleteW(L"device-key.com.morvaquint.tavro.test", CRED_TYPE_GENERIC, 0);
}

// Whether autostart reads as on; a failed read fails the test.
bool autostart_on() {
  auto enabled = os::autostart_is_enabled();
  // The error text is evaluated only when the check fails, so a successful result is never asked
  // for its error.
  EXPECT_TRUE(enabled) << enabled.error().text();
  // A failed read also returns false, but the check above has already marked the test as failed,
  // so a caller expecting "off" cannot pass on a broken read.
  return enabled && *enabled;
}

TEST(WindowsSeams, AutostartIsTheRunListAndHonoursTaskManager) {
  const wchar_t* run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const wchar_t* approved = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  // Starts from a known state, whatever an earlier run left in the registry.
  ASSERT_TRUE(os::disable_autostart());
  EXPECT_FALSE(autostart_on());
  ASSERT_TRUE(os::enable_autostart(L"C:\\Program Files\\Tavro\\tavro.exe"));
  EXPECT_TRUE(autostart_on());
  wchar_t value[256] = {};
  // RegGetValueW takes the size in bytes, so this is sizeof and not the element count.
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, run, L"Tavro", RRF_RT_REG_SZ, nullptr, value, &size), ERROR_SUCCESS);
  // The quotes are part of the stored value. The path has a space, and without them the command
  // line could be split after "C:\Program".
  EXPECT_EQ(std::wstring(value), L"\"C:\\Program Files\\Tavro\\tavro.exe\"");

  // Switched off in Task Manager: the entry stays but does not count.
  BYTE off[12] = {3};
  // Writes to a key apart from the Run list, so the Run entry is untouched and the changed answer
  // can come only from this value.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, approved, L"Tavro", REG_BINARY, off, sizeof off), ERROR_SUCCESS);
  EXPECT_FALSE(autostart_on());
  // Switching it on here wins over that.
  ASSERT_TRUE(os::enable_autostart(L"C:\\Program Files\\Tavro\\tavro.exe"));
  EXPECT_TRUE(autostart_on());

  ASSERT_TRUE(os::disable_autostart());
  EXPECT_FALSE(autostart_on());
  // Removing what is not there succeeds.
  EXPECT_TRUE(os::disable_autostart());
}

TEST(WindowsSeams, LauncherRefusesWhatExplorerWouldMisread) {
  // A leading dash, a leading slash, and a quote in the middle that would close a quoted argument
  // and leave "/root,C:\" as an option of its own.
  for (const char* target : {"-s", "/select,C:\\Windows", "C:\\a\" /root,C:\\"}) {
    auto opened = os::open_with_shell(target);
    ASSERT_FALSE(opened) << target;
  }
  // The target is quoted unchanged in the message, so the user can see what was refused.
  EXPECT_EQ(os::open_with_shell("/e,C:\\").error().text(), "cannot open \"/e,C:\\\": it would be read as an option");
}

TEST(WindowsSeams, PrivateFoldersAreNewAndOwnerOnly) {
  TempDir dir;
  auto first = os::make_private_folder(dir.path, "tavro-clipboard-");
  auto second = os::make_private_folder(dir.path, "tavro-clipboard-");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  // The same parent and prefix twice must give two folders, so the prefix is completed with
  // something that differs.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->filename().string().starts_with("tavro-clipboard-"));
  EXPECT_TRUE(std::filesystem::is_directory(*first));

  auto kept = dir.path / "kept";
  // The folder does not exist yet, so this first call creates it and the next one finds it in
  // place.
  ASSERT_TRUE(os::use_private_folder(kept));
  EXPECT_TRUE(os::use_private_folder(kept)) << "an existing folder of this user's is used again";
  // A file where the folder should be is refused.
  std::ofstream(dir.path / "file") << "x";
  auto refused = os::use_private_folder(dir.path / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot use " + (dir.path / "file").string() + ": not a folder of this user's");
}

TEST(WindowsSeams, ClipboardTextRoundTripAndChangesAreSeen) {
  auto clipboard = os::open_system_clipboard();
  ASSERT_TRUE(clipboard) << clipboard.error().text();
  std::mutex lock;
  std::vector<std::string> seen;
  os::watch_clipboard(**clipboard, [&](const os::ClipboardChange& change) {
    if (change.excluded()) return;
    auto text = change.text();
    std::lock_guard guard(lock);
    if (text) seen.push_back(*text);
  });
  const std::string text = "Grüße, \xf0\x9f\x93\x8b clipboard";
  os::write_clipboard_text(**clipboard, text);
  ASSERT_TRUE(wait_for(
      [&] {
        std::lock_guard guard(lock);
        return std::find(seen.begin(), seen.end(), text) != seen.end();
      },
      30s));
  EXPECT_EQ(os::read_clipboard_text(**clipboard), text);

  RgbaImage picture{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  std::optional<ClipboardPicture> read_back;
  os::watch_clipboard(**clipboard, [&](const os::ClipboardChange& change) {
    auto image = change.image();
    std::lock_guard guard(lock);
    if (image) read_back = std::move(image);
  });
  os::write_clipboard_image(**clipboard, ClipboardPicture{picture, {}});
  ASSERT_TRUE(wait_for(
      [&] {
        std::lock_guard guard(lock);
        return read_back.has_value();
      },
      30s));
  EXPECT_EQ(read_back->image, picture);
  os::watch_clipboard(**clipboard, {});
}

}  // namespace
}  // namespace tavro::test

namespace tavro::test {
namespace {

// The display language as a tag ("en-US"); wine takes it from the Unix
// locale of messages, which the run passes as TAVRO_EXPECT_LANGUAGE when it
// sets one.
TEST(WindowsSeams, TheDisplayLanguageIsATagOfTheUsersLanguage) {
  const std::string tag = os::system_language();
  EXPECT_TRUE(std::regex_match(tag, std::regex("[a-z]{2,3}(-[A-Za-z0-9]+)*"))) << tag;
  if (const char* expected = std::getenv("TAVRO_EXPECT_LANGUAGE")) {
    EXPECT_EQ(tag, expected);
  }
}

}  // namespace
}  // namespace tavro::test
