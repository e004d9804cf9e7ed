// The pure parts of the shell: tray placement, toast text, desktop entries,
// and the autostart rules for both kinds of program.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <cstdlib>
#include <fstream>

#include "desktop/integration/autostart.hpp"
#include "desktop/integration/desktop_entry.hpp"
#include "desktop/os/autostart.hpp"
#include "desktop/integration/toast.hpp"
#include "desktop/shell/tray_placement.hpp"
#include "desktop/os/known_folders.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

TEST(TrayPlacement, OpensBesideTheIconWhereThereIsRoom) {
  struct Case {
    Rect icon;
    double w, h;
    Rect monitor;
    Point expected;
  };
  // The window is centred on the icon, then kept 8 px inside the monitor. First case: 1812 - 192 =
  // 1620 would end at 2004, so x becomes 1920 - 384 - 8 = 1528. The y values fit a gap of 12 px
  // from the icon's vertical centre: 1060 - 12 - 500 = 548 in the third case, and 16 + 12 = 28
  // below the icon in the second. For the 900 px window the right limit is negative, so the left
  // limit of 8 must win. Last case: 1012.5 - 192 = 820.5 gives 821.
  std::vector<Case> cases = {
      // Task bar at the bottom right of a 1920x1080 monitor: above the icon, 8 px from the right edge.
      {{1800, 1040, 24, 24}, 384, 640, {0, 0, 1920, 1080}, {1528, 400}},
      // Task bar at the top left: below the icon, 8 px from the left edge.
      {{10, 4, 24, 24}, 384, 640, {0, 0, 1920, 1080}, {8, 28}},
      // A second monitor to the right, icon in the middle.
      {{2900, 1050, 20, 20}, 300, 500, {1920, 0, 1920, 1080}, {2760, 548}},
      // A window wider than the monitor keeps its left edge in view.
      {{100, 1000, 24, 24}, 900, 400, {0, 0, 800, 1080}, {8, 600}},
      // Halves round to the nearest pixel.
      {{1000, 100, 25, 24}, 384, 640, {0, 0, 1920, 1080}, {821, 124}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_near_tray(c.icon, c.w, c.h, c.monitor), c.expected);
  // The monitor is wide enough that clamping to it leaves x near 1e12, beyond a 32-bit int; the
  // result must saturate at the largest int rather than overflow.
  EXPECT_EQ(place_near_tray({1e12, 1e12, 1, 1}, 10, 10, {0, 0, 1e13, 1e13}).x, 2147483647);
}

TEST(Toast, EscapesOnlyTheFourCharacters) {
  // An "&amp;" already in the text is escaped again, so the user sees exactly what was passed. The
  // ampersands that the other replacements insert must not be escaped a second time. The
  // apostrophe stays, since it needs no escape in element text.
  EXPECT_EQ(toast_escape("a&b<c>\"d'e&amp;"), "a&amp;b&lt;c&gt;&quot;d'e&amp;amp;");
  EXPECT_EQ(toast_xml("T<", "B&"),
            "<toast><visual><binding template=\"ToastGeneric\"><text>T&lt;</text><text>B&amp;</text></binding>"
            "</visual></toast>");
}

TEST(Toast, PackagedFailureIsLoggedAndUnpackagedGoesToTheFacility) {
  std::vector<std::string> notified;
  ToastOps ops;
  ops.has_package_identity = [] { return false; };
  ops.show_packaged = [](const std::string&) -> Result<void> { return fail("no"); };
  ops.notify = [&](const std::string& t, const std::string& b, std::optional<ToastAction> action) {
    notified.push_back(t + "|" + b + (action ? "|" + action->label : ""));
  };
  show_toast(ops, "t", "b");
  show_toast(ops, "t", "b", ToastAction{"Open", [] {}, {}});
  EXPECT_EQ(notified, (std::vector<std::string>{"t|b", "t|b|Open"}));
  ops.has_package_identity = [] { return true; };
  show_toast(ops, "t", "b", ToastAction{"Open", [] {}, {}});
  EXPECT_EQ(notified.size(), 2u);
}

TEST(DesktopEntry, ExecArgumentIsQuotedAndEscaped) {
  EXPECT_EQ(desktop_exec_argument("/opt/Tavro app/tavro"), "\"/opt/Tavro app/tavro\"");
  // Two layers of escaping. Quoting puts a backslash before the quote, $, ` and backslash; the
  // string rule of desktop files then doubles every backslash. So $ ends up with two backslashes
  // before it, and one backslash becomes four. A percent sign is doubled because % starts a field
  // code.
  EXPECT_EQ(desktop_exec_argument("/a\"b$c`d\\e%f"), "\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"");
  // %F stands for the list of selected files. The autostart entry below must end right after the
  // closing quote, since nothing is passed at login.
  EXPECT_NE(send_to_entry("/usr/bin/tavro").find("Exec=\"/usr/bin/tavro\" %F\n"), std::string::npos);
  EXPECT_NE(send_to_entry("/usr/bin/tavro").find("\nIcon=tavro\n"), std::string::npos);
  EXPECT_NE(autostart_entry("/usr/bin/tavro").find("Exec=\"/usr/bin/tavro\"\n"), std::string::npos);
}

// A program in a build tree writes no entry that would outlive the build.
TEST(DesktopEntry, ABuildFolderIsOneWithACMakeCacheAbove) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "build" / "desktop");
  std::filesystem::create_directories(dir.path / "opt" / "bin");
  std::ofstream(dir.path / "build" / "CMakeCache.txt") << "";
  EXPECT_TRUE(in_build_folder(dir.path / "build" / "desktop" / "tavro"));
  EXPECT_TRUE(in_build_folder(dir.path / "build" / "tavro"));
  EXPECT_FALSE(in_build_folder(dir.path / "opt" / "bin" / "tavro"));
  EXPECT_FALSE(in_build_folder("/usr/bin/tavro"));
}

// An autostart entry under the doubled name of earlier versions is moved to
// the right name with the user's choice in it, or removed beside a right one.
TEST(LinuxAutostart, AnEntryUnderTheOldNameIsMovedOrRemoved) {
  TempDir dir;
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  std::string saved = previous ? previous : "";
  setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  const auto folder = dir.path / "autostart";
  std::filesystem::create_directories(folder);
  auto ops = system_autostart_ops();

  std::ofstream(folder / "com.morvaquint.tavro.desktop.desktop") << "[Desktop Entry]\nHidden=true\n";
  EXPECT_FALSE(autostart_enabled(ops));
  EXPECT_FALSE(std::filesystem::exists(folder / "com.morvaquint.tavro.desktop.desktop"));
  std::ifstream moved(folder / "com.morvaquint.tavro.desktop");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "[Desktop Entry]\nHidden=true\n");

  std::ofstream(folder / "com.morvaquint.tavro.desktop.desktop") << "[Desktop Entry]\n";
  EXPECT_FALSE(autostart_enabled(ops));
  EXPECT_FALSE(std::filesystem::exists(folder / "com.morvaquint.tavro.desktop.desktop"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  if (previous) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(DesktopEntry, HiddenOnlyInTheMainGroup) {
  EXPECT_TRUE(desktop_entry_hidden("[Desktop Entry]\nName=Tavro\nHidden=true\n"));
  // Windows line ends and spaces around the equals sign must not hide the switch.
  EXPECT_TRUE(desktop_entry_hidden("[Desktop Entry]\r\nHidden = true\r\n"));
  EXPECT_FALSE(desktop_entry_hidden("[Desktop Entry]\nHidden=false\n"));
  EXPECT_FALSE(desktop_entry_hidden("[Desktop Action x]\nHidden=true\n"));
  EXPECT_FALSE(desktop_entry_hidden(""));
  // What GNOME's own switch writes.
  EXPECT_TRUE(desktop_entry_hidden("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"));
  EXPECT_FALSE(desktop_entry_hidden("[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n"));
}

// The XDG autostart entry in a temporary configuration folder.
TEST(LinuxAutostart, EnableDisableAndTheUsersHiddenSwitch) {
  TempDir dir;
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  std::string saved = previous ? previous : "";
  setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  auto entry = dir.path / "autostart" / "com.morvaquint.tavro.desktop";

  auto ops = system_autostart_ops();
  EXPECT_FALSE(autostart_enabled(ops));
  EXPECT_EQ(set_autostart(ops, true), true);
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(autostart_enabled(ops));
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(autostart_enabled(ops));
  EXPECT_EQ(set_autostart(ops, false), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(set_autostart(ops, false), false);  // nothing to remove

  if (previous) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

// The Downloads folder as xdg-user-dirs names it on a localized desktop; the
// environment variable comes first.
TEST(KnownFolders, DownloadsFromUserDirs) {
  TempDir dir;
  // The optional tells an unset variable from one set to empty text, so each can be put back as it
  // was.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) {
    const char* value = std::getenv(name);
    saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  setenv("HOME", dir.path.c_str(), 1);
  // Without this variable the configuration folder is .config under HOME, where the test puts its
  // file. XDG_DOWNLOAD_DIR has to go too, as it would win over everything below.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DOWNLOAD_DIR");
  std::filesystem::create_directories(dir.path / ".config");
  // No user-dirs.dirs exists yet, so this is the fallback name under HOME.
  EXPECT_EQ(os::downloads_folder(), dir.path / "Downloads");
  std::ofstream(dir.path / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Masa\xc3\xbcst\xc3\xbc\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/\xc4\xb0ndirilenler\"\n";
  EXPECT_EQ(os::downloads_folder(), dir.path / "\xc4\xb0ndirilenler");
  // Appended after the first setting, so the later valid line wins and its \" becomes a plain
  // quote. The relative path comes last of all and must be ignored, leaving /srv in force.
  std::ofstream(dir.path / ".config" / "user-dirs.dirs", std::ios::app)
      << "XDG_DOWNLOAD_DIR=\"/srv/my \\\"files\\\"\"\nXDG_DOWNLOAD_DIR=\"relative\"\n";
  EXPECT_EQ(os::downloads_folder(), std::filesystem::path("/srv/my \"files\""));
  setenv("XDG_DOWNLOAD_DIR", "/from/env", 1);
  EXPECT_EQ(os::downloads_folder(), std::filesystem::path("/from/env"));

  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// Stands in for both autostart mechanisms: the facility of an unpackaged program and the startup
// task of a packaged one. Tests set the fields to script what each call answers. The functions
// from ops() capture this object, so it must outlive them, and they read the fields at call time.
struct FakeAutostart {
  bool packaged = false;
  Result<bool> facility_state = false;
  Result<void> facility_change = {};
  Result<os::StartupTaskState> task = os::StartupTaskState::Disabled;
  Result<os::StartupTaskState> after_enable = os::StartupTaskState::Enabled;
  Result<void> task_disable = {};

  AutostartOps ops() {
    AutostartOps o;
    o.has_package_identity = [this] { return packaged; };
    o.enable = [this]() -> Result<void> {
      // The state moves only when the scripted change succeeds, so a failed change leaves it as it
      // was.
      if (facility_change) facility_state = true;
      return facility_change;
    };
    o.disable = [this]() -> Result<void> {
      if (facility_change) facility_state = false;
      return facility_change;
    };
    o.is_enabled = [this] { return facility_state; };
    o.task_state = [this] { return task; };
    // Answers the scripted outcome and leaves task alone, so a query after a request does not
    // reflect that request.
    o.task_request_enable = [this] { return after_enable; };
    o.task_disable = [this] { return task_disable; };
    return o;
  }
};

TEST(Autostart, UnpackagedUsesTheFacility) {
  FakeAutostart fake;
  EXPECT_EQ(set_autostart(fake.ops(), true), true);
  EXPECT_TRUE(autostart_enabled(fake.ops()));
  // A state that cannot be read counts as off.
  fake.facility_state = fail("cannot read");
  EXPECT_FALSE(autostart_enabled(fake.ops()));
  EXPECT_EQ(set_autostart(fake.ops(), false), false);  // the query fails: the request stands
  fake.facility_change = fail("disk full");
  // The facility's error text reaches the caller unchanged.
  EXPECT_EQ(set_autostart(fake.ops(), true).error().text(), "disk full");
}

TEST(Autostart, PackagedUsesTheStartupTask) {
  using S = os::StartupTaskState;
  FakeAutostart fake;
  fake.packaged = true;
  struct Case {
    S state;
    bool on;
  };
  // Only the two Enabled states count as on, whoever decided them.
  for (auto c : std::vector<Case>{{S::Disabled, false}, {S::DisabledByUser, false}, {S::Enabled, true},
                                  {S::DisabledByPolicy, false}, {S::EnabledByPolicy, true}}) {
    fake.task = c.state;
    EXPECT_EQ(autostart_enabled(fake.ops()), c.on);
  }
  fake.task = fail("no such task");
  EXPECT_FALSE(autostart_enabled(fake.ops()));

  // A request can be refused without failing. If the user switched the task off, the answer is an
  // error that says where to turn it back on; if policy did, it is a plain false with no error.
  fake.after_enable = S::DisabledByUser;
  EXPECT_EQ(set_autostart(fake.ops(), true).error().text(), "Turn Tavro back on in Task Manager \u203a Startup apps.");
  fake.after_enable = S::EnabledByPolicy;
  EXPECT_EQ(set_autostart(fake.ops(), true), true);
  fake.after_enable = S::DisabledByPolicy;
  EXPECT_EQ(set_autostart(fake.ops(), true), false);
  fake.after_enable = fail("access denied");
  EXPECT_EQ(set_autostart(fake.ops(), true).error().text(), "access denied");
  // task and after_enable both still hold failures here, so switching off depends on neither; only
  // task_disable decides, as the next check shows.
  EXPECT_EQ(set_autostart(fake.ops(), false), false);
  fake.task_disable = fail("access denied");
  EXPECT_EQ(set_autostart(fake.ops(), false).error().text(), "access denied");
}

}  // namespace
}  // namespace tavro::test
