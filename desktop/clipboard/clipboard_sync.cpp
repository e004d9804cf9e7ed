#include "desktop/clipboard/clipboard_sync.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include "core/async/spawn.hpp"
#include "core/files/receive_paths.hpp"
#include "core/node/transfer_id.hpp"
#include "core/transfer/transfer.hpp"
#include "desktop/clipboard/outgoing_pictures.hpp"
#include "desktop/clipboard/png_codec.hpp"
#include "desktop/clipboard/siphash.hpp"

namespace tavro {
namespace {

std::optional<ClipboardPayload> picture_payload(ClipboardSyncState& state, ClipboardPicture picture,
                                                const PictureFolder& picture_folder, std::uint64_t unix_seconds) {
  if (state.take_if_echo_image(picture_fingerprint(picture.image.pixels))) {
    spdlog::debug("clipboard change not synced: the picture came from a device");
    return std::nullopt;
  }
  // Encoding a large picture takes far longer than sending it: a PNG goes
  // as it was copied.
  Result<std::vector<std::uint8_t>> png = std::move(picture.png);
  if (png->empty()) png = encode_png(picture.image);
  if (!png) return std::nullopt;
  if (png->size() > max_clipboard_picture_bytes) {
    spdlog::debug("clipboard change not synced: the picture is {} bytes as PNG", png->size());
    return std::nullopt;
  }
  auto folder = picture_folder();
  if (!folder) {
    spdlog::warn("clipboard picture not synced: {}", folder.error().text());
    return std::nullopt;
  }
  auto path = write_outgoing_picture(*folder, unix_seconds, *png);
  if (!path) {
    spdlog::warn("clipboard picture not synced: {}", path.error().text());
    return std::nullopt;
  }
  return ClipboardPayload{std::nullopt, *path};
}

std::uint64_t unix_seconds_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

bool text_is_synced(std::string_view text) { return !text.empty() && text.size() <= max_synced_text_bytes; }

std::uint64_t picture_fingerprint(std::span<const std::uint8_t> rgba) {
  SipHasher13 hasher(0, 0);
  std::uint64_t length = rgba.size();
  for (int i = 0; i < 8; ++i) hasher.write_byte(static_cast<std::uint8_t>(length >> (8 * i)));
  // The step of 97 is one more than a multiple of 4, so the samples move through the channels:
  // offsets 0, 97, 194 and 291 are a red, a green, a blue and an alpha byte.
  for (std::size_t at = 0; at < rgba.size(); at += 97) hasher.write_byte(rgba[at]);
  return hasher.finish();
}

std::optional<ClipboardPayload> payload_for_change(ClipboardSyncState& state, const os::ClipboardChange& change,
                                                   const PictureFolder& picture_folder, std::uint64_t unix_seconds) {
  if (!state.sync_on.load()) return std::nullopt;
  if (change.excluded()) {
    spdlog::debug("clipboard change not synced: marked as not to be monitored");
    return std::nullopt;
  }
  if (auto text = change.text(); text && !text->empty()) {
    if (!text_is_synced(*text)) {
      spdlog::debug("clipboard change not synced: {} bytes of text", text->size());
      return std::nullopt;
    }
    if (state.take_if_echo(*text)) {
      spdlog::debug("clipboard change not synced: the text came from a device");
      return std::nullopt;
    }
    return ClipboardPayload{std::move(*text), {}};
  }
  auto image = change.image();
  if (!image) {
    spdlog::debug("clipboard change not synced: no text and no picture");
    return std::nullopt;
  }
  return picture_payload(state, std::move(*image), picture_folder, unix_seconds);
}

// Both parameters are taken by value because the coroutine runs detached, after the handler that
// started it has returned; its frame has to own them.
asio::awaitable<void> broadcast_clipboard(std::shared_ptr<Node> node, ClipboardPayload payload) {
  for (const auto& peer : node->peers().list()) {
    if (payload.text) {
      // Built anew for each peer, since the request takes the content by move and the payload's
      // text is still needed for the next one.
      Request::Content content{ContentKind::Clipboard, *payload.text};
      auto sent = co_await node->request(peer.id, std::move(content));
      if (!sent)
        spdlog::debug("clipboard text not sent to {}: {}", peer.id.to_string(), sent.error().text());
      else
        spdlog::debug("clipboard text sent to {}", peer.id.to_string());
    } else {
      auto sent = co_await send_file(node, peer.id, payload.picture, new_transfer_id(), true);
      if (!sent) spdlog::debug("clipboard picture not sent to {}: {}", peer.id.to_string(), sent.error().text());
    }
  }
}

os::ClipboardChanged clipboard_sync_handler(std::shared_ptr<ShellState> state) {
  return [state](const os::ClipboardChange& change) {
    auto payload = payload_for_change(state->clipboard, change, outgoing_picture_folder, unix_seconds_now());
    if (!payload) return;
    auto node = state->node;
    auto executor = node->executor();
    spawn_task(executor, "send the clipboard", broadcast_clipboard(std::move(node), std::move(*payload)));
  };
}

Result<void> apply_received_image(ClipboardSyncState& state, const std::function<void(ClipboardPicture)>& write,
                                  const std::filesystem::path& png) {
  auto picture = read_png_picture(png, max_clipboard_picture_bytes, received_picture_memory_limit);
  if (!picture) return std::unexpected(picture.error());
  state.remember_received_image(picture_fingerprint(picture->image.pixels));
  if (write) write(std::move(*picture));
  return {};
}

void use_system_clipboard(ShellOps& ops, std::shared_ptr<os::SystemClipboard> clipboard) {
  ops.write_clipboard_text = [clipboard](const std::string& text) { os::write_clipboard_text(*clipboard, text); };
  ops.write_clipboard_image = [clipboard](ClipboardPicture picture) {
    os::write_clipboard_image(*clipboard, std::move(picture));
  };
  ops.read_clipboard_text = [clipboard] { return os::read_clipboard_text(*clipboard); };
}

}  // namespace tavro
