// The real window under a virtual X server with a window manager (openbox)
// and a tray (trayer): size and look, the shortcut, focus loss, the tray
// icon, the hand-over and two paired programs. Each test has its own X
// server and session bus.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>
#include <regex>

#include "desktop/control/control_client.hpp"
#include "desktop/shell/tray_placement.hpp"
#include "tests/desktop/keyring_control.hpp"
#include "tests/desktop/notification_server.hpp"
#include "tests/desktop/portal_stand_in.hpp"
#include "tests/desktop/process.hpp"
#include "tests/desktop/status_notifier_watcher.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The tray menu as a tray reads it: its revision and its items' labels,
// each with its id.
struct TrayMenu {
  guint32 revision = 0;
  std::map<std::string, int> items;
};

TrayMenu read_menu(StatusNotifierWatcher& watcher, const std::string& sender) {
  TrayMenu menu;
  GVariant* layout = watcher.call(sender, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!layout) return menu;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &menu.revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 child_id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &child_id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) menu.items[label] = child_id;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return menu;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

struct WindowTest : ::testing::Test {
  TempDir root;
  std::filesystem::path runtime = root.path / "run";
  std::vector<std::unique_ptr<Process>> processes;
  int outputs = 0;
  std::string display;
  std::string bus;
  Process* tray = nullptr;  // trayer, the XEmbed tray

  WindowTest() {
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto& daemon = spawn_plain({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    EXPECT_TRUE(wait_for([&] {
      bus = daemon.stdout_text();
      return contains(bus, "\n");
    }, 30s));
    if (!bus.empty()) bus.pop_back();
    // A free display of our own: the server names it on its output.
    auto& server = spawn_plain({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    std::smatch number;
    EXPECT_TRUE(wait_for([&] {
      auto text = server.stdout_text();
      static const std::regex line("([0-9]+)\n");
      return std::regex_search(text, number, line);
    }, 30s));
    display = ":" + number[1].str();
    Process* manager = nullptr;
    EXPECT_TRUE(wait_for([&] {
      if (manager == nullptr || manager->finished()) manager = &spawn_plain({"/usr/bin/openbox"});
      return contains(x("xprop -root _NET_SUPPORTING_WM_CHECK").out, "window id");
    }, 60s)) << (manager ? manager->stderr_text() : "");
    // Either is started again should it give up early on a busy machine.
    EXPECT_TRUE(wait_for([&] {
      if (tray == nullptr || tray->finished())
        tray = &spawn_plain({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                             "--width", "120", "--height", "24", "--SetDockType", "true"});
      return !x("xdotool search --class trayer").out.empty();
    }, 60s));
  }

  std::vector<std::string> base_env() const {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["DISPLAY"] = display;
    vars["DBUS_SESSION_BUS_ADDRESS"] = bus;
    vars["NO_AT_BRIDGE"] = "1";
    vars["NO_COLOR"] = "1";
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    return env;
  }

  std::filesystem::path data_dir(const std::string& device) const { return root.path / device / "data"; }

  std::vector<std::string> env_for(const std::string& device) const {
    auto env = base_env();
    for (std::string v : std::vector<std::string>{"TAVRO_BIND=127.0.0.1", "TAVRO_DHT=0", "TAVRO_LOG=trace", "TAVRO_DATA_DIR=" + data_dir(device).string(),
                          "XDG_RUNTIME_DIR=" + runtime.string(),
                          "XDG_DOWNLOAD_DIR=" + (root.path / device / "Downloads").string(),
                          "XDG_DATA_HOME=" + (root.path / device / "share").string(),
                          "XDG_CONFIG_HOME=" + (root.path / device / "config").string(),
                          "HOME=" + (root.path / device / "home").string()})
      env.push_back(v);
    return env;
  }

  Process& spawn_with(std::vector<std::string> argv, std::vector<std::string> env) {
    int n = outputs++;
    const auto out = root.path / ("out-" + std::to_string(n));
    env.push_back("TAVRO_PAGE_TEXT=" + page_text_file(out).string());
    processes.push_back(std::make_unique<Process>(std::move(argv), env, out, root.path / ("err-" + std::to_string(n))));
    return *processes.back();
  }
  Process& spawn_plain(std::vector<std::string> argv) { return spawn_with(std::move(argv), base_env()); }

  Process& start_program(const std::string& device, std::vector<std::string> args = {},
                         std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), TAVRO_PROGRAM);
    auto env = env_for(device);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return spawn_with(std::move(args), env);
  }
  Process& cli(const std::string& device, std::vector<std::string> args) {
    args.insert(args.begin(), TAVRO_CLI);
    return spawn_with(std::move(args), env_for(device));
  }

  // An X command against our display.
  CommandOutput x(const std::string& command) const {
    return run_command("DISPLAY=" + display + " DBUS_SESSION_BUS_ADDRESS=" + shell_quote(bus) + " " + command);
  }

  // The window "main" of the program whose process id is `pid`.
  std::string main_window(const Process& program) {
    std::string id;
    wait_for([&] {
      std::istringstream ids(x("xdotool search --pid " + std::to_string(program.pid) + " 2>/dev/null").out);
      for (std::string line; std::getline(ids, line);)
        if (contains(x("xprop -id " + line + " WM_WINDOW_ROLE").out, "\"main\"")) id = line;
      return !id.empty();
    }, 60s);
    return id;
  }

  // Starts the drag source offering real files of these names (each holding
  // its name) and returns its window, or "" when it never showed.
  std::string start_drag_source(const std::vector<std::string>& names = {"dropped.txt"}) {
    std::vector<std::string> argv{TAVRO_DRAG_SOURCE};
    for (const auto& name : names) {
      std::ofstream(root.path / name) << name;
      argv.push_back((root.path / name).string());
    }
    spawn_plain(argv);
    std::string source;
    wait_for([&] {
      source = x("xdotool search --onlyvisible --name '^drag source$' 2>/dev/null | head -1").out;
      return !source.empty();
    });
    if (!source.empty()) source.pop_back();
    return source;
  }

  Geometry geometry(const std::string& id) const {
    auto info = x("xwininfo -id " + id).out;
    auto number = [&](const std::string& label) {
      std::smatch m;
      std::regex pattern(label + ":\\s+(-?[0-9]+)");
      return std::regex_search(info, m, pattern) ? std::stoi(m[1].str()) : -1;
    };
    return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"),
            contains(info, "IsViewable")};
  }
  bool becomes_visible(const std::string& id, bool visible) {
    return wait_for([&] { return geometry(id).viewable == visible; }, 30s);
  }

  // Distinct colours in a screenshot of the window: a blank page has one.
  int colours_of(const std::string& id) const {
    auto shot = root.path / "shot.png";
    x("import -window " + id + " " + shot.string());
    auto out = x("convert " + shot.string() + " -format %k info:").out;
    return out.empty() ? 0 : std::stoi(out);
  }

  // The program's log lines that report a fault of the page.
  // A stand-in xdg-open in `bin`, which writes what it was asked to open
  // into the file it returns.
  std::filesystem::path stand_in_xdg_open(const std::filesystem::path& bin) {
    std::filesystem::create_directories(bin);
    const auto opened = root.path / "opened";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >>" << opened.string() << "\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    return opened;
  }

  static std::string page_faults(const std::string& log) {
    std::string faults;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (contains(line, "] page: ")) faults += line + "\n";
    return faults;
  }

  // Pairs b with a through tavro-cli; returns b's id, once a knows it.
  std::string pair(const std::string& a, const std::string& b) {
    auto& code = cli(a, {"code"});
    const std::string pairing_code = printed_pairing_code(code);
    EXPECT_FALSE(pairing_code.empty()) << code.stderr_text();
    auto& paired = cli(b, {"pair", pairing_code});
    EXPECT_EQ(paired.wait(), 0) << paired.stderr_text();
    EXPECT_EQ(code.wait(), 0);
    std::smatch b_id;
    std::string a_out = code.stdout_text();
    EXPECT_TRUE(std::regex_search(a_out, b_id, std::regex("[0-9a-f]{64}")));
    std::string id = b_id.str();
    EXPECT_TRUE(wait_for([&] {
      auto& peers = cli(a, {"peers"});
      peers.wait();
      return contains(peers.stdout_text(), id);
    }));
    return id;
  }

  // What the page showed last (TAVRO_PAGE_TEXT, set for every program).
  static std::filesystem::path page_text_file(const std::filesystem::path& out) { return out.string() + ".page"; }
  static std::string page_text(const Process& program) {
    std::ifstream in(page_text_file(program.out));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Where the page puts the one paired device's orb, and the device menu's
  // "Send Files…" item, in window pixels (the page's fixed layout).
  static constexpr int orb_x = 194, orb_y = 149, send_files_y = 236, send_folder_y = 270;
  // With two paired devices: the first on the left, the second on the right.
  static constexpr int left_orb_x = 85, right_orb_x = 299, side_orb_y = 203;
  // The "Open links here" switch.
  static constexpr int links_switch_x = 349, links_switch_y = 448;

  bool loaded(Process& program) {
    return wait_for([&] { return contains(program.stdout_text(), "page loaded"); }, 60s);
  }
};

TEST_F(WindowTest, ShowStartsWithTheFramelessWindowAboveOthersAndThePageDrawn) {
  auto& program = start_program("a", {"--show"});
  auto id = main_window(program);
  ASSERT_FALSE(id.empty()) << program.stdout_text() << program.stderr_text();
  ASSERT_TRUE(becomes_visible(id, true));
  auto g = geometry(id);
  EXPECT_EQ(g.width, 384);
  EXPECT_EQ(g.height, 640);
  // Centred on the 1280 by 800 screen.
  EXPECT_EQ(g.x, (1280 - 384) / 2);
  EXPECT_EQ(g.y, (800 - 640) / 2);
  auto state = x("xprop -id " + id + " _NET_WM_STATE _NET_FRAME_EXTENTS").out;
  EXPECT_TRUE(contains(state, "_NET_WM_STATE_ABOVE")) << state;
  EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_TASKBAR")) << state;
  EXPECT_TRUE(contains(state, "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0")) << state;
  ASSERT_TRUE(loaded(program));
  EXPECT_TRUE(wait_for([&] { return colours_of(id) > 100; }, 60s)) << "the page was not drawn";
  // The page's start-up calls were answered.
  EXPECT_TRUE(wait_for([&] { return contains(program.stdout_text(), "page call snapshot answered"); }, 30s));
  EXPECT_EQ(page_faults(program.stdout_text()), "");

  auto& quit = cli("a", {"quit"});
  EXPECT_EQ(quit.wait(), 0);
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(WindowTest, LaunchFilesShowTheWindowAndTavroHeadlessKeepsShowFromDoingIt) {
  std::ofstream(root.path / "a.txt") << "a";
  auto& with_file = start_program("a", {(root.path / "a.txt").string()});
  auto& quiet = start_program("b", {"--show"}, {"TAVRO_HEADLESS="});
  auto shown = main_window(with_file);
  auto hidden = main_window(quiet);
  ASSERT_FALSE(shown.empty());
  ASSERT_FALSE(hidden.empty());
  ASSERT_TRUE(loaded(with_file));
  ASSERT_TRUE(loaded(quiet));
  EXPECT_TRUE(becomes_visible(shown, true));
  EXPECT_FALSE(geometry(hidden).viewable);
}

TEST_F(WindowTest, TheShortcutTogglesAndFocusElsewhereHides) {
  auto& program = start_program("a");
  auto id = main_window(program);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(loaded(program));
  EXPECT_FALSE(geometry(id).viewable);
  for (bool visible : {true, false, true}) {
    x("xdotool key ctrl+alt+f");
    EXPECT_TRUE(becomes_visible(id, visible)) << "expected " << visible << "\n" << program.stdout_text();
  }
  // Another window takes the focus: ours goes away.
  spawn_plain({"/usr/bin/xmessage", "-name", "other", "another program"});
  std::string other_id;
  ASSERT_TRUE(wait_for([&] {
    // xmessage names no process on its window; its instance name finds it.
    other_id = x("xdotool search --onlyvisible --classname '^other$' 2>/dev/null | tail -1").out;
    return !other_id.empty();
  }));
  other_id.pop_back();
  x("xdotool windowactivate " + other_id);
  EXPECT_TRUE(becomes_visible(id, false));
  EXPECT_EQ(page_faults(program.stdout_text()), "");
}

TEST_F(WindowTest, TheTrayIconOpensTheWindowNextToItAndHidesIt) {
  auto& program = start_program("a");
  auto id = main_window(program);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(loaded(program));
  // The icon: our other window named "Tavro", embedded in the tray.
  std::string icon;
  Geometry icon_geometry;
  ASSERT_TRUE(wait_for([&] {
    auto ids = x("xdotool search --pid " + std::to_string(program.pid) + " --name '^Tavro$'").out;
    std::istringstream lines(ids);
    for (std::string line; std::getline(lines, line);) {
      auto g = geometry(line);
      if (line != id && g.viewable && g.width < 64) {
        icon = line;
        icon_geometry = g;
        return true;
      }
    }
    return false;
  }));
  auto click = [&](int button) {
    x("xdotool mousemove " + std::to_string(icon_geometry.x + icon_geometry.width / 2) + " " +
      std::to_string(icon_geometry.y + icon_geometry.height / 2) + " click " + std::to_string(button));
  };
  click(3);
  EXPECT_FALSE(wait_for([&] { return geometry(id).viewable; }, 2s)) << "a right click opened the window";
  click(1);
  ASSERT_TRUE(becomes_visible(id, true));
  auto expected = place_near_tray(Rect{double(icon_geometry.x), double(icon_geometry.y), double(icon_geometry.width),
                                       double(icon_geometry.height)},
                                  384, 640, Rect{0, 0, 1280, 800});
  EXPECT_TRUE(wait_for([&] {
    auto g = geometry(id);
    return g.x == expected.x && g.y == expected.y;
  }, 10s)) << geometry(id).x << "," << geometry(id).y << " expected " << expected.x << "," << expected.y;
  click(1);
  EXPECT_TRUE(becomes_visible(id, false));
}

// Where the session has a StatusNotifierWatcher (here the test's own) the
// icon is a StatusNotifierItem: Activate opens the window next to the point
// and hides it again, and its menu shows the window, opens pairing and quits.
TEST_F(WindowTest, TheStatusNotifierItemRegistersOpensTheWindowAndItsMenuWorks) {
  StatusNotifierWatcher watcher(bus);
  ASSERT_TRUE(watcher.owned);
  auto& program = start_program("a");
  auto id = main_window(program);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(loaded(program));
  ASSERT_TRUE(wait_for([&] { return watcher.first_item().has_value(); }, 30s)) << program.stdout_text();
  const auto item = *watcher.first_item();
  EXPECT_EQ(item.service, "org.kde.StatusNotifierItem-" + std::to_string(program.pid) + "-1");
  // The XEmbed icon is not made beside it.
  EXPECT_TRUE(contains(program.stdout_text(), "tray icon: StatusNotifierItem")) << program.stdout_text();
  EXPECT_FALSE(contains(program.stdout_text(), "tray icon: XEmbed"));

  auto property = [&](const char* path, const char* interface, const char* name) {
    GVariant* answer = watcher.call(item.sender, path, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", interface, name));
    std::string text;
    if (answer) {
      GVariant* value = nullptr;
      g_variant_get(answer, "(v)", &value);
      gchar* printed = g_variant_print(value, TRUE);
      text = printed;
      g_free(printed);
      g_variant_unref(value);
      g_variant_unref(answer);
    }
    return text;
  };
  EXPECT_EQ(property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id"), "'tavro'");
  EXPECT_EQ(property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu"), "objectpath '/MenuBar'");
  EXPECT_TRUE(contains(property("/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap"), "(22, 22, "));

  auto activate = [&](int x, int y) {
    GVariant* answer = watcher.call(item.sender, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                    g_variant_new("(ii)", x, y));
    EXPECT_NE(answer, nullptr);
    if (answer) g_variant_unref(answer);
  };
  activate(1200, 790);
  ASSERT_TRUE(becomes_visible(id, true));
  const auto expected = place_near_tray(Rect{1200, 790, 0, 0}, 384, 640, Rect{0, 0, 1280, 800});
  EXPECT_TRUE(wait_for(
      [&] {
        auto g = geometry(id);
        return g.x == expected.x && g.y == expected.y;
      },
      10s))
      << geometry(id).x << "," << geometry(id).y << " expected " << expected.x << "," << expected.y;
  activate(1200, 790);
  EXPECT_TRUE(becomes_visible(id, false));

  auto items = read_menu(watcher, item.sender).items;
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items.contains("Show") && items.contains("Pair a device…") && items.contains("Quit"));
  auto click = [&](const std::string& label) {
    GVariant* answer = watcher.call(item.sender, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", items[label], "clicked", g_variant_new_int32(0), 0u));
    EXPECT_NE(answer, nullptr) << label;
    if (answer) g_variant_unref(answer);
  };
  click("Show");
  ASSERT_TRUE(becomes_visible(id, true));
  activate(1200, 790);
  ASSERT_TRUE(becomes_visible(id, false));
  click("Pair a device…");
  ASSERT_TRUE(becomes_visible(id, true));
  // The page opened its pairing view (its text is logged after each event).
  EXPECT_TRUE(wait_for([&] { return contains(page_text(program), "Pair with this code"); }, 30s)) << page_text(program);
  click("Quit");
  EXPECT_EQ(program.wait(30s), 0);
}

// The system's messages name no language and the page is Turkish: the
// menu starts in English, and once the page has said Turkish the tray is
// told the menu changed and reads it in Turkish; its items still work.
TEST_F(WindowTest, TheTrayMenuSpeaksThePagesTurkishOnceThePageHasSaidIt) {
  const auto locales = root.path / "locales";
  std::filesystem::create_directories(locales);
  run_command("localedef -i tr_TR -f UTF-8 " + (locales / "tr_TR.UTF-8").string());
  if (!std::filesystem::exists(locales / "tr_TR.UTF-8" / "LC_CTYPE")) GTEST_SKIP() << "no Turkish locale source";
  StatusNotifierWatcher watcher(bus);
  ASSERT_TRUE(watcher.owned);
  // The menu's LayoutUpdated signals, subscribed to before the program
  // starts and heard on a context of the test's own as it looks for them.
  std::vector<guint32> revisions_heard;
  GMainContext* signals = g_main_context_new();
  g_main_context_push_thread_default(signals);
  const guint subscription = g_dbus_connection_signal_subscribe(
      watcher.service.bus, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        guint32 revision = 0;
        gint32 parent = -1;
        g_variant_get(parameters, "(ui)", &revision, &parent);
        if (parent == 0) static_cast<std::vector<guint32>*>(data)->push_back(revision);
      },
      &revisions_heard, nullptr);
  g_main_context_pop_thread_default(signals);
  auto heard = [&] {
    while (g_main_context_iteration(signals, FALSE)) {
    }
    return revisions_heard;
  };

  std::vector<std::string> env;
  for (auto& entry : env_for("a"))
    if (!entry.starts_with("LC_") && !entry.starts_with("LANG")) env.push_back(entry);
  for (std::string v : {"LOCPATH=" + locales.string(), std::string("LC_CTYPE=tr_TR.UTF-8"), std::string("LANG=C")})
    env.push_back(v);
  auto& program = spawn_with({TAVRO_PROGRAM}, env);
  auto id = main_window(program);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_for([&] { return watcher.first_item().has_value(); }, 30s)) << program.stdout_text();
  const auto item = *watcher.first_item();
  ASSERT_TRUE(wait_for([&] { return contains(program.stdout_text(), "the page's language: tr"); }, 30s))
      << program.stdout_text();
  ASSERT_TRUE(wait_for([&] { return !heard().empty(); }, 30s)) << "no LayoutUpdated";
  TrayMenu menu;
  EXPECT_TRUE(wait_for(
      [&] {
        menu = read_menu(watcher, item.sender);
        return menu.items.contains("Göster");
      },
      30s));
  EXPECT_EQ(menu.items, (std::map<std::string, int>{{"Göster", 1}, {"Bir cihaz eşleştir…", 2}, {"Çık", 4}}));
  EXPECT_EQ(heard(), std::vector<guint32>{menu.revision});
  EXPECT_GT(menu.revision, 1u);
  GVariant* answer =
      watcher.call(item.sender, "/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", menu.items["Bir cihaz eşleştir…"], "clicked", g_variant_new_int32(0), 0u));
  EXPECT_NE(answer, nullptr);
  if (answer) g_variant_unref(answer);
  ASSERT_TRUE(becomes_visible(id, true));
  answer = watcher.call(item.sender, "/MenuBar", "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", menu.items["Çık"], "clicked", g_variant_new_int32(0), 0u));
  if (answer) g_variant_unref(answer);
  EXPECT_EQ(program.wait(30s), 0);
  g_dbus_connection_signal_unsubscribe(watcher.service.bus, subscription);
  while (g_main_context_iteration(signals, FALSE)) {
  }
  g_main_context_unref(signals);
}

// Neither a StatusNotifierWatcher nor an XEmbed tray: the start shows the
// window and the log says how to bring it back.
TEST_F(WindowTest, WithoutAnyTrayTheStartShowsTheWindowAndSaysHowToReachIt) {
  ASSERT_NE(tray, nullptr);
  ::kill(tray->pid, SIGTERM);
  ASSERT_NE(tray->wait(30s), -1);
  ASSERT_TRUE(wait_for([&] { return x("xdotool search --class trayer").out.empty(); }, 30s));
  auto& program = start_program("a");
  auto id = main_window(program);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(becomes_visible(id, true)) << program.stdout_text();
  EXPECT_TRUE(wait_for([&] {
    return contains(program.stdout_text(),
                    "this desktop has no tray for Tavro's icon; start Tavro again (from its "
                    "menu entry, or tavro --show) to show the window");
  }));
}

// Where the desktop portal runs (here the test's stand-in), Ctrl+Alt+F is
// bound through its GlobalShortcuts, and each activation toggles the window.
TEST_F(WindowTest, TheShortcutGoesThroughTheDesktopPortalWhereOneRuns) {
  PortalStandIn portal(bus);
  ASSERT_TRUE(portal.owned);
  auto& program = start_program("a");
  auto id = main_window(program);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_for([&] {
    return contains(program.stdout_text(), "shortcut: Ctrl+Alt+F through the desktop portal");
  })) << program.stdout_text();
  const auto bound = portal.shortcuts();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].id, "open-tavro");
  EXPECT_EQ(bound[0].preferred_trigger, "CTRL+ALT+f");
  EXPECT_FALSE(contains(program.stdout_text(), "X11 key grab"));
  for (bool visible : {true, false, true}) {
    portal.fire("open-tavro", true);
    portal.fire("open-tavro", false);
    EXPECT_TRUE(becomes_visible(id, visible)) << "expected " << visible;
  }
}

// A Wayland session without the portal's GlobalShortcuts has no way to the
// shortcut: the log says why and the page hides its badge.
TEST_F(WindowTest, WithoutAWayToTheShortcutThePageHidesItsBadge) {
  auto& program = start_program("a", {}, {"XDG_SESSION_TYPE=wayland"});
  ASSERT_TRUE(loaded(program));
  EXPECT_TRUE(wait_for([&] {
    return contains(program.stdout_text(),
                    "the shortcut Ctrl+Alt+F is off: the desktop portal offers no GlobalShortcuts");
  })) << program.stdout_text();
  EXPECT_TRUE(wait_for(
      [&] {
        auto text = page_text(program);
        return contains(text, "Pair a device") && !contains(text, "Ctrl+Alt+F");
      },
      30s))
      << page_text(program);
}

TEST_F(WindowTest, ThePictureSchemeServesReceivedPicturesOnly) {
  // Two pictures in the inbox: one received, one pointing out of the
  // receive folder.
  auto received = root.path / "a" / "Downloads" / "Tavro" / "red.png";
  std::filesystem::create_directories(received.parent_path());
  std::filesystem::create_directories(data_dir("a"));
  ASSERT_EQ(run_command("convert -size 8x8 xc:red " + received.string()).status, 0);
  nlohmann::json inbox = nlohmann::json::array();
  for (const auto& [id, path] : {std::pair{"p1", received.string()}, std::pair{"p2", std::string("/etc/passwd")}})
    inbox.push_back({{"id", id}, {"from", "someone"}, {"content", {{"type", "image"}, {"path", path}}}, {"date", 1}});
  std::ofstream(data_dir("a") / "inbox.json") << inbox.dump();
  auto& program = start_program("a", {"--show"});
  ASSERT_TRUE(loaded(program));
  EXPECT_TRUE(wait_for([&] {
    return contains(program.stdout_text(), "picture served: " + std::filesystem::canonical(received).string());
  })) << program.stdout_text();
  EXPECT_TRUE(wait_for([&] {
    return contains(program.stdout_text(), "picture refused: not allowed: /etc/passwd");
  })) << program.stdout_text();
}

TEST_F(WindowTest, PairedProgramsShowWhatTheyReceiveAndASecondStartHandsOver) {
  auto& a = start_program("a");
  auto& b = start_program("b");
  ASSERT_TRUE(loaded(a));
  ASSERT_TRUE(loaded(b));
  auto b_id = pair("a", "b");
  auto& sent = cli("a", {"send-text", b_id, "hello from a"});
  ASSERT_EQ(sent.wait(), 0) << sent.stderr_text();
  // What b's page shows; b's log, at trace level, has the text's length only.
  EXPECT_TRUE(wait_for([&] { return contains(page_text(b), "hello from a"); })) << b.stdout_text();
  EXPECT_TRUE(wait_for([&] { return contains(b.stdout_text(), " (12 bytes)"); })) << b.stdout_text();
  EXPECT_FALSE(contains(b.stdout_text() + b.stderr_text(), "hello from a"));

  std::ofstream(root.path / "notes.txt") << "notes";
  auto& second = start_program("b", {(root.path / "notes.txt").string()});
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  auto id = main_window(b);
  EXPECT_TRUE(becomes_visible(id, true));
  EXPECT_TRUE(wait_for([&] {
    auto text = page_text(b);
    return contains(text, "Send 1 file") && contains(text, "notes.txt");
  })) << b.stdout_text();
  EXPECT_EQ(page_faults(a.stdout_text()), "");
  EXPECT_EQ(page_faults(b.stdout_text()), "");
}

TEST_F(WindowTest, ThePagesFileChooserKeepsTheWindowAndADropSendsToTheDeviceUnderThePointer) {
  auto& a = start_program("a");  // the first holds the shortcut
  ASSERT_TRUE(loaded(a));
  auto& b = start_program("b");
  ASSERT_TRUE(loaded(b));
  pair("a", "b");
  // The other program is open before ours: a window that appears takes the
  // focus, which puts ours away.
  const std::string source = start_drag_source();
  ASSERT_FALSE(source.empty());
  auto id = main_window(a);
  x("xdotool key ctrl+alt+f");
  ASSERT_TRUE(becomes_visible(id, true));
  ASSERT_TRUE(wait_for([&] { return contains(page_text(a), "Recent"); }));
  auto g = geometry(id);
  auto at = [&](int px, int py) { return std::to_string(g.x + px) + " " + std::to_string(g.y + py); };

  // The device menu's "Send Files…" opens the chooser, a window of our own.
  x("xdotool mousemove " + at(orb_x, orb_y) + " click 1");
  x("xdotool mousemove " + at(orb_x, send_files_y) + " click 1");
  std::string chooser;
  ASSERT_TRUE(wait_for([&] {
    chooser = x("xdotool search --onlyvisible --name '^Open$' 2>/dev/null | head -1").out;
    return !chooser.empty();
  }, 30s));
  EXPECT_FALSE(wait_for([&] { return !geometry(id).viewable; }, 2s)) << "the chooser hid the window";
  x("xdotool key Escape");
  EXPECT_TRUE(wait_for([&] { return x("xdotool search --onlyvisible --name '^Open$'").out.empty(); }, 30s));
  EXPECT_TRUE(geometry(id).viewable);

  // "Send Folder…", the item below, opens the chooser for folders.
  x("xdotool mousemove " + at(orb_x, orb_y) + " click 1");
  x("xdotool mousemove " + at(orb_x, send_folder_y) + " click 1");
  ASSERT_TRUE(
      wait_for([&] { return !x("xdotool search --onlyvisible --name '^Open Folder$' 2>/dev/null").out.empty(); }, 30s));
  x("xdotool key Escape");
  EXPECT_TRUE(wait_for([&] { return x("xdotool search --onlyvisible --name '^Open Folder$'").out.empty(); }, 30s));
  EXPECT_TRUE(geometry(id).viewable);

  // A file dragged from the other program onto b's orb goes to b.
  auto s = geometry(source);
  x("xdotool mousemove " + std::to_string(s.x + 80) + " " + std::to_string(s.y + 50) + " mousedown 1");
  for (int step = 1; step <= 10; ++step) {
    int px = s.x + 80 + (g.x + orb_x - s.x - 80) * step / 10;
    int py = s.y + 50 + (g.y + orb_y - s.y - 50) * step / 10;
    x("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " sleep 0.1");
  }
  x("xdotool mousemove " + at(orb_x + 1, orb_y + 1) + " sleep 0.3 mouseup 1");
  auto received = root.path / "b" / "Downloads" / "Tavro" / "dropped.txt";
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(received); })) << a.stdout_text();
  EXPECT_TRUE(geometry(id).viewable) << "the drop hid the window";
  EXPECT_EQ(page_faults(a.stdout_text()), "");
}

TEST_F(WindowTest, AFileGoesToTheDeviceUnderThePointerWhenReleasedAndNowhereWhenTheDragLeaves) {
  auto& a = start_program("a");
  ASSERT_TRUE(loaded(a));
  // Two devices without windows of their own: b, then c, on a's orbit.
  for (const std::string device : {"b", "c"}) {
    start_program(device, {"--headless"});
    ASSERT_TRUE(wait_for([&] { return cli(device, {"peers"}).wait() == 0; })) << device;
    pair("a", device);
  }
  const std::string source = start_drag_source({"dropped.txt", "second.txt"});
  ASSERT_FALSE(source.empty());
  auto id = main_window(a);
  x("xdotool key ctrl+alt+f");
  ASSERT_TRUE(becomes_visible(id, true));
  ASSERT_TRUE(wait_for([&] { return contains(page_text(a), "2 devices nearby"); })) << a.stdout_text();
  auto g = geometry(id);
  auto s = geometry(source);
  auto at = [](int px, int py) { return std::to_string(px) + " " + std::to_string(py); };
  const int b_x = g.x + left_orb_x, c_x = g.x + right_orb_x, orb_y = g.y + side_orb_y;
  // Picks the file up in the other program.
  auto pick_up = [&] {
    x("xdotool mousemove " + at(s.x + 80, s.y + 50) + " mousedown 1 sleep 0.2 mousemove " + at(s.x + 100, s.y + 60) +
      " sleep 0.2 mousemove " + at(s.x + 120, s.y + 70) + " sleep 0.2");
  };
  auto glide = [&](int from_x, int from_y, int to_x, int to_y) {
    for (int step = 1; step <= 8; ++step)
      x("xdotool mousemove " + at(from_x + (to_x - from_x) * step / 8, from_y + (to_y - from_y) * step / 8) +
        " sleep 0.1");
  };
  auto b_file = root.path / "b" / "Downloads" / "Tavro" / "dropped.txt";
  auto c_file = root.path / "c" / "Downloads" / "Tavro" / "dropped.txt";
  auto c_second = root.path / "c" / "Downloads" / "Tavro" / "second.txt";
  const std::string sends = "page call send_files handed";

  // Over b, on to c, released there: c gets both files, and b nothing.
  pick_up();
  glide(s.x + 120, s.y + 70, b_x, orb_y);
  // The view takes the file list as the drag enters; hovering with it over
  // a device still sends nothing.
  ASSERT_TRUE(wait_for([&] { return contains(a.stdout_text(), "dragged files: 2"); })) << a.stdout_text();
  x("xdotool mousemove " + at(b_x + 1, orb_y + 1) + " sleep 0.5 mousemove " + at(b_x, orb_y) + " sleep 0.5");
  EXPECT_EQ(count_of(a.stdout_text(), sends), 0) << a.stdout_text();
  glide(b_x, orb_y, c_x, orb_y);
  x("xdotool mousemove " + at(c_x + 1, orb_y + 1) + " sleep 0.5");
  EXPECT_EQ(count_of(a.stdout_text(), sends), 0) << a.stdout_text();
  x("xdotool mouseup 1");
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(c_file) && std::filesystem::exists(c_second); }))
      << a.stdout_text();
  EXPECT_EQ(count_of(a.stdout_text(), sends), 1) << a.stdout_text();

  // Straight onto b, a while there, and back out: a drag taken back sends
  // nothing (a send would come before the drag is over).
  pick_up();
  x("xdotool mousemove " + at(b_x, orb_y) + " sleep 0.3 mousemove " + at(b_x + 2, orb_y + 2) + " sleep 0.3");
  glide(b_x + 2, orb_y + 2, s.x + 80, s.y + 50);
  x("xdotool sleep 0.3 mouseup 1");
  EXPECT_TRUE(wait_for([&] { return count_of(a.stdout_text(), "the drag left") >= 1; })) << a.stdout_text();
  EXPECT_EQ(count_of(a.stdout_text(), sends), 1) << a.stdout_text();
  EXPECT_FALSE(std::filesystem::exists(b_file));
  EXPECT_EQ(page_faults(a.stdout_text()), "");
}

TEST_F(WindowTest, AHiddenSpellLetsThePageGoAndTheNextShowBringsItBackWithWhatCameMeanwhile) {
  auto& a = start_program("a", {}, {"TAVRO_PAGE_KEPT_HIDDEN=8"});
  ASSERT_TRUE(loaded(a));
  start_program("b", {"--headless"});
  ASSERT_TRUE(wait_for([&] { return cli("b", {"peers"}).wait() == 0; }));
  const std::string a_id = pair("b", "a");

  // Hidden a while: the page and its web process are let go; the network
  // process stays for the next show.
  auto webkit_children = [&] {
    return x("ps --ppid " + std::to_string(a.pid) + " -o comm= | grep WebKit | sort").out;
  };
  ASSERT_TRUE(wait_for([&] { return contains(a.stdout_text(), "letting the page go"); }, 60s)) << a.stdout_text();
  EXPECT_TRUE(wait_for([&] { return webkit_children() == "WebKitNetworkPr\n"; }, 60s)) << webkit_children();

  // What arrives meanwhile is there when the window shows again.
  auto& sent = cli("b", {"send-text", a_id, "sent while hidden"});
  ASSERT_EQ(sent.wait(), 0) << sent.stderr_text();
  auto id = main_window(a);
  x("xdotool key ctrl+alt+f");
  ASSERT_TRUE(becomes_visible(id, true));
  ASSERT_TRUE(wait_for([&] { return count_of(a.stdout_text(), "page call snapshot answered") >= 2; }, 60s))
      << a.stdout_text();
  // One more after the page is back; the page shows both.
  auto& after = cli("b", {"send-text", a_id, "sent once shown"});
  ASSERT_EQ(after.wait(), 0) << after.stderr_text();
  EXPECT_TRUE(wait_for([&] {
    auto text = page_text(a);
    return contains(text, "sent while hidden") && contains(text, "sent once shown");
  })) << page_text(a);
  // Loaded once at start and once more on the show (the load may end after
  // the page has already asked for its state).
  EXPECT_TRUE(wait_for([&] { return count_of(a.stdout_text(), "page loaded") == 2; })) << a.stdout_text();
  EXPECT_TRUE(wait_for([&] { return colours_of(id) > 100; }, 60s)) << "the page was not drawn";
  EXPECT_EQ(page_faults(a.stdout_text()), "");
}

TEST_F(WindowTest, TheOpenLinksChoiceLastsAcrossARestart) {
  auto& first = start_program("a", {"--show"}, {"TAVRO_PAGE_KEPT_HIDDEN=3"});
  auto id = main_window(first);
  ASSERT_TRUE(becomes_visible(id, true));
  ASSERT_TRUE(loaded(first));
  // The page tells the program its choice as it starts.
  ASSERT_TRUE(wait_for([&] { return contains(first.stdout_text(), "opening received links: on"); }))
      << first.stdout_text();
  ASSERT_TRUE(wait_for([&] { return contains(first.stdout_text(), "page call snapshot answered"); }));
  ASSERT_TRUE(wait_for([&] { return colours_of(id) > 100; }, 60s));
  auto g = geometry(id);
  auto choices = [&] { return count_of(first.stdout_text(), "opening received links: "); };
  // Each page that loads tells its choice once; the page may have been let go
  // and loaded again while the program was starting.
  ASSERT_TRUE(wait_for([&] { return choices() == count_of(first.stdout_text(), "page loaded"); }));
  const int told = choices();
  // A click that comes before the page has laid itself out misses; it is
  // made again until the switch takes it.
  ASSERT_TRUE(wait_for([&] {
    x("xdotool mousemove " + std::to_string(g.x + links_switch_x) + " " + std::to_string(g.y + links_switch_y) +
      " click 1");
    return wait_for([&] { return choices() > told; }, 15s);
  }, 60s)) << first.stdout_text();
  ASSERT_TRUE(contains(first.stdout_text(), "opening received links: off")) << first.stdout_text();
  // Hidden a while, the page is let go; loaded again, it still has the choice.
  ASSERT_TRUE(wait_for([&] {
    x("xdotool key ctrl+alt+f");
    return wait_for([&] { return !geometry(id).viewable; }, 5s);
  }, 60s));
  ASSERT_TRUE(wait_for([&] { return contains(first.stdout_text(), "letting the page go"); })) << first.stdout_text();
  x("xdotool key ctrl+alt+f");
  ASSERT_TRUE(becomes_visible(id, true));
  ASSERT_TRUE(wait_for([&] { return choices() > told + 1; })) << first.stdout_text();
  auto log = first.stdout_text();
  EXPECT_TRUE(contains(log.substr(log.rfind("opening received links: ")), "off")) << log;
  auto& quit = cli("a", {"quit"});
  EXPECT_EQ(quit.wait(), 0);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(std::filesystem::status(data_dir("a") / "web-view").permissions(), std::filesystem::perms::owner_all);

  auto& second = start_program("a");
  ASSERT_TRUE(wait_for([&] { return contains(second.stdout_text(), "opening received links: "); }))
      << second.stdout_text();
  EXPECT_TRUE(contains(second.stdout_text(), "opening received links: off")) << second.stdout_text();
}

// The page is Turkish while the system's messages name no language: a
// received file's notification speaks the page's Turkish, and its action
// opens the file that arrived.
TEST_F(WindowTest, ATurkishPagesNotificationsSpeakTurkishAndTheirActionOpensWhatArrived) {
  // The web view takes its language from the character locale; Turkish is
  // compiled into a folder of the test's own.
  const auto locales = root.path / "locales";
  std::filesystem::create_directories(locales);
  run_command("localedef -i tr_TR -f UTF-8 " + (locales / "tr_TR.UTF-8").string());
  if (!std::filesystem::exists(locales / "tr_TR.UTF-8" / "LC_CTYPE")) GTEST_SKIP() << "no Turkish locale source";
  NotificationServer server(bus, {"actions", "body"});
  ASSERT_TRUE(server.owned);
  const auto bin = root.path / "bin";
  const auto opened = stand_in_xdg_open(bin);
  std::vector<std::string> env;
  for (auto& entry : env_for("a"))
    if (!entry.starts_with("LC_") && !entry.starts_with("LANG") && !entry.starts_with("PATH=")) env.push_back(entry);
  for (std::string v : {"LOCPATH=" + locales.string(), std::string("LC_CTYPE=tr_TR.UTF-8"), std::string("LANG=C"),
                        "PATH=" + bin.string() + ":" + std::getenv("PATH")})
    env.push_back(v);
  auto& a = spawn_with({TAVRO_PROGRAM}, env);
  ASSERT_TRUE(loaded(a));
  ASSERT_TRUE(wait_for([&] { return contains(a.stdout_text(), "the page's language: tr"); })) << a.stdout_text();
  start_program("b", {"--headless"});
  ASSERT_TRUE(wait_for([&] { return cli("b", {"peers"}).wait() == 0; }));
  const std::string a_id = pair("b", "a");

  std::ofstream(root.path / "notes.txt") << "notes";
  auto& sent = cli("b", {"send", a_id, (root.path / "notes.txt").string()});
  ASSERT_EQ(sent.wait(), 0) << sent.stderr_text();
  ASSERT_TRUE(wait_for([&] { return !server.notifications().empty(); })) << a.stdout_text();
  const auto shown = server.notifications()[0];
  EXPECT_EQ(shown.body, "notes.txt kaydedildi");
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Aç"}));
  EXPECT_FALSE(std::filesystem::exists(opened));
  server.invoke(shown.id, "default");
  const auto received = root.path / "a" / "Downloads" / "Tavro" / "notes.txt";
  EXPECT_TRUE(wait_for([&] {
    std::ifstream in(opened);
    std::string line;
    return std::getline(in, line) && line == received.string();
  })) << a.stdout_text();
  EXPECT_EQ(page_faults(a.stdout_text()), "");
}

// What a packaged notification's click starts on Windows, with the shared
// code: a start with the id of an item kept in the inbox opens it, as does a
// second start, which leaves the window alone; text, an id the inbox does
// not hold and a malformed one open nothing.
TEST_F(WindowTest, AStartAskedToOpenAnItemOpensWhatTheInboxKeptAndNothingElse) {
  const auto bin = root.path / "bin";
  const auto opened = stand_in_xdg_open(bin);
  std::vector<std::string> env;
  for (auto& entry : env_for("a"))
    if (!entry.starts_with("PATH=")) env.push_back(entry);
  env.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  const auto notes = root.path / "notes.txt";
  std::ofstream(notes) << "notes";
  const std::string file_id = "0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0", link_id = "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d",
                    text_id = "2b3c4d5e-6f7a-4b9c-8d1e-2f3a4b5c6d7e";
  const std::string from(64, 'a');
  std::filesystem::create_directories(data_dir("a"));
  std::ofstream(data_dir("a") / "inbox.json")
      << nlohmann::json::array(
             {{{"id", text_id}, {"from", from}, {"content", {{"type", "text"}, {"text", "/etc/passwd"}}}, {"date", 3}},
              {{"id", link_id},
               {"from", from},
               {"content", {{"type", "link"}, {"url", "https://example.org/a"}}},
               {"date", 2}},
              {{"id", file_id},
               {"from", from},
               {"content", {{"type", "file"}, {"path", notes.string()}, {"name", "notes.txt"}, {"size", 5}}},
               {"date", 1}}})
             .dump();
  auto lines = [&] {
    std::ifstream in(opened);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };

  auto& a = spawn_with({TAVRO_PROGRAM, "--open-item=" + file_id}, env);
  ASSERT_TRUE(loaded(a));
  EXPECT_TRUE(wait_for([&] { return lines().size() == 1; })) << a.stdout_text();
  auto second = [&](const std::string& argument) {
    auto& start = spawn_with({TAVRO_PROGRAM, argument}, env);
    EXPECT_EQ(start.wait(), 0) << argument << ": " << start.stderr_text();
  };
  second("--open-item=" + link_id);
  EXPECT_TRUE(wait_for([&] { return lines().size() == 2; })) << a.stdout_text();
  for (const std::string& nothing :
       {"--open-item=" + text_id, std::string("--open-item=3c4d5e6f-7a8b-4c0d-9e2f-3a4b5c6d7e8f"),
        "--open-item=" + notes.string(), std::string("--open-item=https://example.org/b")})
    second(nothing);
  auto id = main_window(a);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(geometry(id).viewable) << "opening an item leaves the window hidden";
  // Each start ended once the running program had handled it.
  auto& quit = cli("a", {"quit"});
  EXPECT_EQ(quit.wait(), 0);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{notes.string(), "https://example.org/a"}));
}

TEST_F(WindowTest, WhileTheKeyringStaysLockedThePageSaysItIsStartingAndTheIdentityStays) {
  // The login keyring on this test's bus, unlocked with its password, its
  // files in a home of its own. The bus has no display to show an unlock
  // prompt on, so a prompt is dismissed at once.
  std::vector<std::string> keyring_env;
  for (const auto& v : base_env())
    if (!v.starts_with("HOME=") && !v.starts_with("XDG_DATA_HOME=")) keyring_env.push_back(v);
  keyring_env.push_back("HOME=" + (root.path / "keyring-home").string());
  keyring_env.push_back("XDG_DATA_HOME=" + (root.path / "keyring-home" / "share").string());
  std::filesystem::create_directories(root.path / "keyring-home");
  spawn_with({"/bin/sh", "-c", "printf test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
             keyring_env);
  ASSERT_TRUE(wait_for([&] {
    return contains(x("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                      "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets").out,
                    "true");
  }, 60s));

  // The keyring holds the key only for the data folder of the user's own
  // session, not for one named by TAVRO_DATA_DIR.
  std::vector<std::string> env;
  for (const auto& v : env_for("a"))
    if (!v.starts_with("TAVRO_DATA_DIR=")) env.push_back(v);
  const auto data = root.path / "a" / "share" / "com.morvaquint.tavro.desktop";
  auto quit = [&] {
    auto& cli_quit = spawn_with({TAVRO_CLI, "quit"}, env);
    EXPECT_EQ(cli_quit.wait(), 0) << cli_quit.stderr_text();
  };
  const std::regex running("Tavro is running as .* \\(([0-9a-f]{8})\\)");
  auto& first = spawn_with({TAVRO_PROGRAM}, env);
  std::smatch m;
  ASSERT_TRUE(wait_for([&] {
    auto out = first.stdout_text();
    return std::regex_search(out, m, running);
  }, 60s)) << first.stdout_text();
  const std::string id = m[1].str();
  quit();
  EXPECT_EQ(first.wait(), 0);
  ASSERT_TRUE(std::filesystem::exists(data)) << first.stdout_text();
  ASSERT_FALSE(std::filesystem::exists(data / "identity.key")) << first.stdout_text();

  ASSERT_TRUE(test::lock_login_keyring(bus));
  auto& second = spawn_with({TAVRO_PROGRAM, "--show"}, env);
  ASSERT_TRUE(wait_for([&] { return contains(page_text(second), "Starting…"); }, 60s)) << second.stdout_text();
  EXPECT_TRUE(contains(second.stdout_text(), "credential store is locked; waiting for it to be unlocked"));
  EXPECT_FALSE(contains(second.stdout_text(), "Tavro is running as"));

  ASSERT_EQ(test::unlock_login_keyring(runtime, "test"), "");
  ASSERT_TRUE(wait_for([&] { return contains(second.stdout_text(), "Tavro is running as"); }, 60s))
      << second.stdout_text();
  EXPECT_TRUE(contains(second.stdout_text(), "(" + id + ")")) << second.stdout_text();
  EXPECT_FALSE(std::filesystem::exists(data / "identity.key"));
  // The calls the page made while the program was starting are answered.
  EXPECT_TRUE(wait_for([&] { return contains(second.stdout_text(), "page call snapshot answered"); }, 30s));
  EXPECT_EQ(page_faults(second.stdout_text()), "");
  quit();
  EXPECT_EQ(second.wait(), 0);
}

TEST_F(WindowTest, ARightClickOpensNoMenuOfTheView) {
  auto& program = start_program("a", {"--show"});
  auto id = main_window(program);
  ASSERT_TRUE(becomes_visible(id, true));
  ASSERT_TRUE(loaded(program));
  ASSERT_TRUE(wait_for([&] { return contains(program.stdout_text(), "page call snapshot answered"); }));
  auto windows = [&] { return x("xdotool search --onlyvisible --pid " + std::to_string(program.pid)).out; };
  auto before = windows();
  auto g = geometry(id);
  x("xdotool mousemove " + std::to_string(g.x + 40) + " " + std::to_string(g.y + 120) + " click 3");
  ASSERT_TRUE(wait_for([&] { return contains(program.stdout_text(), "the view's own menu is not shown"); }))
      << program.stdout_text();
  EXPECT_EQ(windows(), before);
  EXPECT_TRUE(geometry(id).viewable);
}

}  // namespace
}  // namespace tavro::test
