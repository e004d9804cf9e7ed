#pragma once

// A control server on a pool of its own, with handlers that echo, fail and
// record hand-overs, for the control channel's tests.

#include <asio/thread_pool.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/control/control_client.hpp"
#include "desktop/control/control_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {

struct ControlSocketTest : ::testing::Test {
  TempDir dir;
  asio::thread_pool pool{2};
  std::shared_ptr<ControlServer> server = std::make_shared<ControlServer>(pool.get_executor());
  std::filesystem::path path = dir.path / "control.sock";
  std::mutex lock;
  std::vector<std::vector<std::string>> handovers;
  std::vector<std::string> handed_items;  // the item each hand-over asked to open, or "(none)"

  ~ControlSocketTest() override {
    server->close();
    pool.stop();
    pool.join();
  }

  ControlHandlers handlers() {
    ControlHandlers h;
    h.call = [](std::string name, nlohmann::json args) -> asio::awaitable<CommandResult> {
      if (name == "echo") co_return nlohmann::ordered_json(args);
      if (name == "latin1") co_return nlohmann::ordered_json{{"path", "/home/caf\xe9"}};
      co_return std::unexpected("command " + name + " not found");
    };
    h.handover = [this](std::vector<std::string> files, std::optional<std::string> open_item) {
      std::lock_guard guard(lock);
      handovers.push_back(std::move(files));
      handed_items.push_back(open_item.value_or("(none)"));
      return std::optional<std::string>();
    };
    return h;
  }
};

}  // namespace tavro::test
