#pragma once

// The running program's local control channel: a user-private stream
// (os/control_channel.hpp) carrying JSON lines. Each request is one object on one line:
//   {"command": NAME, "args": {...}}      -> {"result": ...} or {"error": TEXT}
//   {"handover": {"files": [HEX, ...], "open": ID}}
//                                        -> {"result": null} or {"error": WHY};
//                                           the absolute paths of a second
//                                           start's files, each as the hex of
//                                           its bytes (a name need not be UTF-8),
//                                           and, when it was asked to open an
//                                           inbox item, that item's id
//   {"subscribe": "tavro"}               -> {"result": null}, then one
//                                           {"event": PAYLOAD} line per page event
//   {"send": {"peer": ID, "paths": [...]}} -> the lines of run_tracked_send
// Connections from another user are closed unanswered.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/tracked_send.hpp"
#include "desktop/os/control_channel.hpp"

namespace tavro {

struct ControlHandlers {
  std::function<asio::awaitable<CommandResult>(std::string name, nlohmann::json args)> call;
  // Takes a second start's files and the inbox item it was asked to open
  // (as the second start sent it, when it was asked to), or says why it
  // cannot.
  std::function<std::optional<std::string>(std::vector<std::string> files, std::optional<std::string> open_item)>
      handover;
  std::function<asio::awaitable<void>(nlohmann::json args, ControlLineWriter write)> send;
};

// Page events a subscriber has not yet read; more are dropped (lost events).
inline constexpr std::size_t control_event_backlog = 1024;
// The longest request line read (a 1 MiB text, escaped, fits).
inline constexpr std::size_t max_control_line = 16 * 1024 * 1024;

struct ControlServer : std::enable_shared_from_this<ControlServer> {
  explicit ControlServer(asio::any_io_executor executor) : exec(std::move(executor)) {}

  // Creates the channel at `path` (replacing a stale socket nobody answers
  // on) and starts serving. Fails with "another Tavro is running on <path>" when
  // a program answers there, with connect_control's error when another
  // user's program does, or with the socket error. With `take_over` the
  // socket is replaced even so: the program there stopped answering.
  Result<void> listen(const std::filesystem::path& path, ControlHandlers handlers, bool take_over = false);
  // Sends `payload` to every subscriber; never waits.
  void publish(const nlohmann::ordered_json& payload);
  // Whether anyone follows the page events (a page's front end).
  bool has_subscribers();
  // Stops accepting and removes the socket file.
  void close();

  struct Subscriber;

 private:
  static asio::awaitable<void> serve(std::shared_ptr<ControlServer> self, os::ControlStream stream);
  static asio::awaitable<void> stream_events(std::shared_ptr<ControlServer> self, os::ControlStream& stream);

  asio::any_io_executor exec;
  ControlHandlers handlers;
  std::shared_ptr<os::ControlListener> listener;
  std::mutex lock;
  std::vector<std::weak_ptr<Subscriber>> subscribers;
};

}  // namespace tavro
