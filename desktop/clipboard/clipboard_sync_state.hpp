#pragma once

// The clipboard-sync switch and the echo markers shared by the clipboard
// watcher, the event pump and the commands.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavro {

struct ClipboardSyncState {
  explicit ClipboardSyncState(bool on) : sync_on(on) {}

  std::atomic<bool> sync_on;

  // Received text is remembered before it is written, so the watcher skips
  // the clipboard change that our own write causes.
  void remember_received_text(std::string text);
  // Whether `text` is the remembered one; a match uses the marker up.
  bool take_if_echo(const std::string& text);

  // The same for pictures, by fingerprint.
  void remember_received_image(std::uint64_t fingerprint);
  bool take_if_echo_image(std::uint64_t fingerprint);

 private:
  std::mutex lock;
  std::optional<std::string> last_received_text;
  std::mutex image_lock;
  std::optional<std::uint64_t> last_received_image;
};

// Puts received clipboard text on the system clipboard through `write`,
// marking it first as our own write; write errors are the writer's to drop.
void apply_received_text(ClipboardSyncState& state, const std::function<void(const std::string&)>& write,
                         const std::string& text);

}  // namespace tavro
