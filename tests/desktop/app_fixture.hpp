#pragma once

// The application around real nodes on 127.0.0.1, with the shell's
// operations recorded instead of reaching a window, clipboard or launcher.

#include <mutex>

#include "desktop/app/commands.hpp"
#include "desktop/app/shell_state.hpp"
#include "tests/support/node_fixture.hpp"

namespace tavro::test {

struct ShellRecord {
  mutable std::mutex lock;
  std::vector<nlohmann::ordered_json> events;
  std::vector<std::string> opened;
  std::vector<std::string> clipboard;
  std::vector<std::pair<std::string, std::string>> toasts;
  std::vector<std::optional<ToastAction>> toast_actions;  // beside each toast
  std::vector<std::string> packaged_toasts;
  int windows_shown = 0;
  int windows_shown_unfocused = 0;
  bool packaged = false;

  // Runs `f` under the lock and returns its result by value. `f` must not call `with` or
  // `events_of`, since the mutex is not recursive.
  template <class F>
  auto with(F f) const {
    std::lock_guard guard(lock);
    return f();
  }
  // Returns copies, which stay valid while further events arrive. The const lookup needs the key
  // to exist, so each recorded event must have a `type`.
  std::vector<nlohmann::ordered_json> events_of(const std::string& type) const {
    std::lock_guard guard(lock);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
};

inline ShellOps recording_ops(const std::shared_ptr<ShellRecord>& record) {
  ShellOps ops;
  ops.emit = [record](const nlohmann::ordered_json& payload) {
    std::lock_guard guard(record->lock);
    record->events.push_back(payload);
  };
  ops.toast.has_package_identity = [record] { return record->packaged; };
  ops.toast.show_packaged = [record](const std::string& xml) -> Result<void> {
    std::lock_guard guard(record->lock);
    record->packaged_toasts.push_back(xml);
    return {};
  };
  ops.toast.notify = [record](const std::string& title, const std::string& body, std::optional<ToastAction> action) {
    std::lock_guard guard(record->lock);
    record->toasts.emplace_back(title, body);
    record->toast_actions.push_back(std::move(action));
  };
  ops.write_clipboard_text = [record](const std::string& text) {
    std::lock_guard guard(record->lock);
    record->clipboard.push_back(text);
  };
  ops.read_clipboard_text = [] { return std::optional<std::string>(); };
  // Notification actions hold this and the record holds the actions: a
  // weak share, so that the record is let go.
  ops.open_with_shell = [weak = std::weak_ptr(record)](const std::string& target) -> Result<void> {
    auto record = weak.lock();
    if (!record) return {};
    std::lock_guard guard(record->lock);
    record->opened.push_back(target);
    return {};
  };
  ops.show_main_window = [record] {
    std::lock_guard guard(record->lock);
    ++record->windows_shown;
  };
  ops.show_main_window_unfocused = [record] {
    std::lock_guard guard(record->lock);
    ++record->windows_shown_unfocused;
  };
  ops.hide_main_window = [] {};
  ops.exit = [](int) {};
  return ops;
}

struct AppTest : NodeTest {
  struct TestApp {
    TestNode* node = nullptr;
    std::shared_ptr<App> app;
    std::shared_ptr<ShellRecord> record = std::make_shared<ShellRecord>();
  };
  // Held by pointer so that references returned by `make_app` survive growth of the vector.
  std::vector<std::unique_ptr<TestApp>> apps;

  // An event pump waits on its channel for ever; stopping the pool ends it.
  // Inbox saves run on each node's blocking workers: they finish before the
  // folders they write to are removed.
  ~AppTest() override {
    for (auto& n : nodes) n->node->close();
    pool.stop();
    pool.join();
    // Joined last: with the pool's threads ended, none of them can still hand over another save.
    for (auto& n : nodes) n->node->blocking_pool().join();
  }

  TestApp& make_app(const std::string& name) {
    auto t = std::make_unique<TestApp>();
    t->node = &make_node(name);
    t->app = std::make_shared<App>();
    t->app->state = std::make_shared<ShellState>(t->node->node, Inbox(t->node->dir.path / "inbox.json"), true);
    t->app->pending_secrets = t->node->pending_secrets;
    t->app->comparisons = std::make_shared<Comparisons>();
    install_comparison(t->node->node, t->app->comparisons);
    t->app->ops = recording_ops(t->record);
    apps.push_back(std::move(t));
    return *apps.back();
  }

  CommandResult call(TestApp& t, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return run(call_command(t.app, name, std::move(args)));
  }
};

}  // namespace tavro::test
