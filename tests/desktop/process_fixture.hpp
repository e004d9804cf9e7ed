#pragma once

// Real processes for end-to-end tests: window-less programs on 127.0.0.1,
// each device with its own data directory, driven by tavro-cli.

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "core/base/hex.hpp"
#include "desktop/control/control_client.hpp"
#include "desktop/control/instance_paths.hpp"
#include "tests/desktop/process.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The id of a device that exists nowhere.
inline std::string random_peer_id() {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return hex_encode(pk);
}

struct AppProcessTest : ::testing::Test {
  TempDir root;
  std::filesystem::path runtime = root.path / "run";
  std::vector<std::unique_ptr<Process>> processes;
  int outputs = 0;
  // Variables a device's programs get on top of the common ones.
  std::map<std::string, std::map<std::string, std::string>> extra_env;
  // Devices whose programs are the Windows build's in `windows_build`, run
  // under wine in that folder's wine prefix.
  std::set<std::string> wine_devices;
  std::filesystem::path windows_build;

  AppProcessTest() {
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // The socket's name depends on the runtime folder; this process looks
    // for the programs' sockets there too.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }

  // A failed test shows what its programs wrote to stderr (a sanitizer's
  // report, the program's last log lines): the temporary folder that holds
  // it is gone after the test.
  void TearDown() override {
    if (!HasFailure()) return;
    constexpr std::size_t shown = 20000;
    for (const auto& p : processes) {
      std::string text = p->stderr_text();
      if (text.empty()) continue;
      if (text.size() > shown) text = "…" + text.substr(text.size() - shown);
      std::cerr << "--- stderr of " << p->command << " ---\n" << text << "\n";
    }
  }

  std::filesystem::path data_dir(const std::string& device) const { return root.path / device / "data"; }
  std::filesystem::path receive_folder(const std::string& device) const {
    return root.path / device / "Downloads" / "Tavro";
  }
  std::filesystem::path socket_of(const std::string& device) const { return control_socket_path(data_dir(device)); }
  bool under_wine(const std::string& device) const { return wine_devices.contains(device); }

  // The environment of every child: bound to 127.0.0.1, everything in the
  // temporary folder, no session bus.
  std::vector<std::string> env_for(const std::string& device) const {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars.erase("DBUS_SESSION_BUS_ADDRESS");
    vars.erase("DISPLAY");
    vars["TAVRO_BIND"] = "127.0.0.1";
    vars["TAVRO_DATA_DIR"] = data_dir(device).string();
    vars["XDG_RUNTIME_DIR"] = runtime.string();
    vars["XDG_DOWNLOAD_DIR"] = (root.path / device / "Downloads").string();
    vars["XDG_DATA_HOME"] = (root.path / device / "share").string();
    vars["XDG_CONFIG_HOME"] = (root.path / device / "config").string();
    vars["HOME"] = (root.path / device / "home").string();
    vars["NO_COLOR"] = "1";
    vars["TAVRO_LOG"] = "info";
    // The public DHT is never joined from a test; a test with a DHT of its
    // own turns it on.
    vars["TAVRO_DHT"] = "0";
    if (under_wine(device)) {
      vars["TAVRO_DATA_DIR"] = windows_path(data_dir(device));
      vars["WINEPREFIX"] = (windows_build / "wineprefix").string();
      vars["WINEDEBUG"] = "-all";
      // wine reads the Unix side's arguments and environment in the locale's
      // encoding: UTF-8, as the tests write them.
      vars["LANG"] = "C.UTF-8";
      // wine keeps its own files under the home folder the prefix was made with.
      if (const char* home = std::getenv("HOME"); home != nullptr) vars["HOME"] = home;
    }
    if (auto extra = extra_env.find(device); extra != extra_env.end())
      for (const auto& [k, v] : extra->second) vars[k] = v;
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    return env;
  }

  Process& spawn(const std::string& device, std::vector<std::string> argv, std::vector<std::string> prefix = {},
                 const std::filesystem::path& input = "/dev/null") {
    int n = outputs++;
    processes.push_back(std::make_unique<Process>(std::move(argv), env_for(device),
                                                  root.path / ("out-" + std::to_string(n)),
                                                  root.path / ("err-" + std::to_string(n)), std::move(prefix), input));
    return *processes.back();
  }

  Process& start_program(const std::string& device, std::vector<std::string> args = {}) {
    if (under_wine(device))
      args.insert(args.begin(), {wine_run(), (windows_build / "desktop" / "tavro.exe").string(), "--headless"});
    else
      args.insert(args.begin(), {TAVRO_PROGRAM, "--headless"});
    auto& p = spawn(device, std::move(args));
    return p;
  }

  bool ready(const std::string& device) {
    // Windows programs listen on a named pipe only wine's own processes see.
    if (under_wine(device)) return wait_for([&] { return cli_done(device, {"peers"}).exit_code == 0; }, 120s);
    return wait_for([&] { return ControlConnection::open(socket_of(device)).has_value(); }, 30s);
  }

  Process& cli(const std::string& device, std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    if (under_wine(device))
      args.insert(args.begin(), {wine_run(), (windows_build / "cli" / "tavro-cli.exe").string()});
    else
      args.insert(args.begin(), TAVRO_CLI);
    return spawn(device, std::move(args), std::move(prefix));
  }

  // A path of this machine as wine's programs name it: the root is drive Z:.
  static std::string windows_path(const std::filesystem::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }
  static std::string wine_run() { return std::string(TAVRO_SOURCE_DIR) + "/scripts/wine-run"; }

  // Starts programs "a" and "b"; whether both came up.
  bool start_a_and_b() {
    start_program("a");
    start_program("b");
    return ready("a") && ready("b");
  }

  // Runs tavro-cli to its end.
  Process& cli_done(const std::string& device, std::vector<std::string> args,
                    std::chrono::milliseconds limit = 60s) {
    auto& p = cli(device, std::move(args));
    EXPECT_NE(p.wait(limit), -1) << "tavro-cli did not end";
    return p;
  }

  // Runs tavro-cli (a Linux one) to its end with `input` on its standard input.
  Process& cli_done_reading(const std::string& device, std::vector<std::string> args,
                            const std::filesystem::path& input) {
    args.insert(args.begin(), TAVRO_CLI);
    auto& p = spawn(device, std::move(args), {}, input);
    EXPECT_NE(p.wait(), -1) << "tavro-cli did not end";
    return p;
  }

  // `tavro-cli events` for the device, returned once its subscription is in
  // place: an event that comes after this call is sure to be printed.
  // Unpairing a stranger emits a "peers" event and changes nothing else.
  Process& subscribed_events(const std::string& device) {
    auto& events = cli(device, {"events"});
    bool subscribed = wait_for([&] {
      cli_done(device, {"call", "unpair", "{\"peer\":\"" + random_peer_id() + "\"}"});
      return contains(events.stdout_text(), "\"peers\"");
    });
    EXPECT_TRUE(subscribed) << "tavro-cli events never subscribed: " << events.stderr_text();
    return events;
  }

  // Pairs b with a through `tavro-cli code` and `tavro-cli pair`; returns
  // the two ids (a's, b's).
  std::pair<std::string, std::string> pair(const std::string& a, const std::string& b) {
    auto& code = cli(a, {"code"});
    const std::string pairing_code = printed_pairing_code(code);
    EXPECT_FALSE(pairing_code.empty()) << code.stderr_text();
    auto& paired = cli_done(b, {"pair", pairing_code});
    EXPECT_EQ(*paired.exit_code, 0) << paired.stderr_text();
    EXPECT_EQ(code.wait(), 0) << code.stderr_text();
    EXPECT_NE(code.stdout_text().find("Paired with"), std::string::npos);
    static const std::regex id("[0-9a-f]{64}");
    std::smatch a_id, b_id;
    std::string b_out = paired.stdout_text();
    std::string a_out = code.stdout_text();
    EXPECT_TRUE(std::regex_search(b_out, a_id, id));
    EXPECT_TRUE(std::regex_search(a_out, b_id, id));
    return {a_id.str(), b_id.str()};
  }
};

}  // namespace tavro::test
