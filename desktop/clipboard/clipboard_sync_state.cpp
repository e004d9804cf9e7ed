/*
 * Keeps one marker for the last received text and one for the last received picture, each behind
 * its own mutex, and compares and clears a marker under one lock so that only one caller can use
 * it up.
 */
#include "desktop/clipboard/clipboard_sync_state.hpp"

namespace tavro {

void ClipboardSyncState::remember_received_text(std::string text) {
  std::lock_guard guard(lock);
  last_received_text = std::move(text);
}

bool ClipboardSyncState::take_if_echo(const std::string& text) {
  std::lock_guard guard(lock);
  // An unset marker differs from every string, the empty one included.
  if (last_received_text != text) return false;
  last_received_text.reset();
  return true;
}

void ClipboardSyncState::remember_received_image(std::uint64_t fingerprint) {
  std::lock_guard guard(image_lock);
  last_received_image = fingerprint;
}

bool ClipboardSyncState::take_if_echo_image(std::uint64_t fingerprint) {
  std::lock_guard guard(image_lock);
  if (last_received_image != fingerprint) return false;
  last_received_image.reset();
  return true;
}

void apply_received_text(ClipboardSyncState& state, const std::function<void(const std::string&)>& write,
                         const std::string& text) {
  state.remember_received_text(text);
  if (write) write(text);
}

}  // namespace tavro
