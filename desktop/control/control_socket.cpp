#include "desktop/control/control_socket.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/spawn.hpp"
#include "core/base/hex.hpp"
#include "core/base/path_text.hpp"
#include "desktop/control/control_client.hpp"

namespace tavro {

using Socket = os::ControlStream;
using Json = nlohmann::json;

// The bounded queue between publish and one connection. The concurrent kind of channel allows
// sending from a thread other than the receiver's.
struct ControlServer::Subscriber {
  asio::experimental::concurrent_channel<void(asio::error_code, std::string)> lines;
  explicit Subscriber(const asio::any_io_executor& executor) : lines(executor, control_event_backlog) {}
};

namespace {

// Texts such as paths may hold bytes that are not UTF-8; they go out with
// U+FFFD in their place instead of failing the whole line.
std::string json_line(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

Result<void> ControlServer::listen(const std::filesystem::path& path, ControlHandlers with, bool take_over) {
  if (!take_over) {
    auto running = ControlConnection::open(path);
    if (running) return fail("another Tavro is running on " + utf8_from_path(path));
    // Another user's socket is neither replaced nor talked to.
    if (os::held_by_another_user(running.error())) return std::unexpected(running.error());
  }
  handlers = std::move(with);
  std::weak_ptr<ControlServer> weak = shared_from_this();
  auto listening = os::listen_control(exec, path, [weak](os::ControlStream stream) {
    if (auto self = weak.lock()) spawn_task(self->exec, "serve a control client", serve(self, std::move(stream)));
  });
  if (!listening) return std::unexpected(listening.error());
  std::lock_guard guard(lock);
  listener = std::move(*listening);
  return {};
}

void ControlServer::publish(const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = payload;
  std::string text = json_line(line);
  std::lock_guard guard(lock);
  // The list does not own its entries. A subscriber belongs to its stream_events coroutine and
  // expires when that ends, and the leftovers are cleared out here.
  std::erase_if(subscribers, [](const auto& s) { return s.expired(); });
  // try_send does not wait: a subscriber whose queue is full misses this event, and the others
  // still get it.
  for (auto& weak : subscribers)
    if (auto s = weak.lock()) s->lines.try_send(asio::error_code{}, text);
}

bool ControlServer::has_subscribers() {
  std::lock_guard guard(lock);
  return std::any_of(subscribers.begin(), subscribers.end(), [](const auto& s) { return !s.expired(); });
}

void ControlServer::close() {
  std::lock_guard guard(lock);
  if (listener) os::close_control(listener);
  listener.reset();
  // Closing a channel makes the waiting receive fail, which ends that connection's stream_events.
  for (auto& weak : subscribers)
    if (auto s = weak.lock()) s->lines.close();
}

namespace {

// The text is taken by value because asio::buffer only refers to it, and it must stay in place
// until the write completes.
asio::awaitable<bool> write_line(Socket& socket, std::string text) {
  asio::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::string answer_line(const CommandResult& result) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  if (result) {
    answer["result"] = *result;
  } else {
    answer["error"] = result.error();
  }
  return json_line(answer);
}

}  // namespace

asio::awaitable<void> ControlServer::serve(std::shared_ptr<ControlServer> self, Socket socket) {
  std::string buffer;
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, max_control_line), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    Json request = Json::parse(line, nullptr, false);
    CommandResult result = std::unexpected(std::string("not a control request"));
    if (request.is_object() && request.contains("subscribe")) {
      co_await stream_events(self, socket);
      co_return;
    }
    if (request.is_object() && request.contains("send") && self->handlers.send) {
      ControlLineWriter write = [&socket](nlohmann::ordered_json line) -> asio::awaitable<bool> {
        std::string text = json_line(line);
        co_return co_await write_line(socket, std::move(text));
      };
      co_await self->handlers.send(std::move(request["send"]), std::move(write));
      continue;
    }
    if (request.is_object() && request.contains("command") && request["command"].is_string()) {
      std::string name = request["command"].get<std::string>();
      Json args = request.value("args", Json::object());
      result = co_await self->handlers.call(name, std::move(args));
    } else if (request.is_object() && request.contains("handover")) {
      const Json& handover = request["handover"];
      if (handover.is_object() && handover.contains("files") && handover["files"].is_array()) {
        std::vector<std::string> files;
        for (const auto& file : handover["files"]) {
          if (!file.is_string()) continue;
          if (auto bytes = hex_decode_lower(file.get<std::string>()))
            files.emplace_back(bytes->begin(), bytes->end());
        }
        std::optional<std::string> open_item;
        if (auto open = handover.find("open"); open != handover.end() && open->is_string())
          open_item = open->get<std::string>();
        std::optional<std::string> refused;
        if (self->handlers.handover) refused = self->handlers.handover(std::move(files), std::move(open_item));
        if (refused) {
          result = std::unexpected(std::move(*refused));
        } else {
          result = nlohmann::ordered_json(nullptr);
        }
      }
    }
    if (!co_await write_line(socket, answer_line(result))) co_return;
  }
}

asio::awaitable<void> ControlServer::stream_events(std::shared_ptr<ControlServer> self, Socket& socket) {
  auto subscriber = std::make_shared<Subscriber>(self->exec);
  {
    std::lock_guard guard(self->lock);
    // Registered before the confirmation is written, so an event published in between waits in the
    // queue, and the confirmation is still the first line the client sees.
    self->subscribers.push_back(subscriber);
  }
  if (!co_await write_line(socket, answer_line(nlohmann::ordered_json(nullptr)))) co_return;
  for (;;) {
    asio::error_code ec;
    std::string line = co_await subscriber->lines.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!co_await write_line(socket, std::move(line))) co_return;
  }
}

}  // namespace tavro
