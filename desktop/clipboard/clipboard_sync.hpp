#pragma once

// Clipboard sync: what a change of this computer's clipboard sends to every
// paired device, and how clipboard content from a device is applied.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/node/node.hpp"
#include "desktop/clipboard/clipboard_sync_state.hpp"
#include "desktop/os/clipboard.hpp"
#include "desktop/clipboard/rgba_image.hpp"
#include "desktop/app/shell_state.hpp"

namespace tavro {

inline constexpr std::size_t max_synced_text_bytes = 1'000'000;

// Whether a copied text is synced: 1 to 1,000,000 bytes.
bool text_is_synced(std::string_view text);

// SipHash-1-3 (zero keys) over the buffer's length as 64-bit little-endian,
// then every 97th byte from the first: cheap enough for any picture, and
// equal for equal pixels.
std::uint64_t picture_fingerprint(std::span<const std::uint8_t> rgba);

// What one clipboard change sends: a text, or the path of a PNG file.
struct ClipboardPayload {
  std::optional<std::string> text;
  std::filesystem::path picture;
};

// The folder outgoing pictures are written to (outgoing_pictures.hpp),
// asked for only when there is a picture.
using PictureFolder = std::function<Result<std::filesystem::path>()>;

// Decides one change: nothing when sync is off, the content is marked, it is
// the echo of what a device sent (that uses the marker up), text outside the
// limit, no text and no picture, or a picture that cannot be written or whose
// PNG exceeds max_clipboard_picture_bytes (50 MiB). A picture within the
// limit is first written to a new file of its own in the picture folder
// (write_outgoing_picture): the PNG it was copied as, byte for byte, or else
// its pixels encoded as PNG; a larger one is never written.
std::optional<ClipboardPayload> payload_for_change(ClipboardSyncState& state, const os::ClipboardChange& change,
                                                   const PictureFolder& picture_folder, std::uint64_t unix_seconds);

// Sends the payload to every paired device in stored order, one after
// another; every failure is ignored.
asio::awaitable<void> broadcast_clipboard(std::shared_ptr<Node> node, ClipboardPayload payload);

// The watcher's handler for the app: each change that payload_for_change
// keeps starts its own broadcast on the node's executor.
os::ClipboardChanged clipboard_sync_handler(std::shared_ptr<ShellState> state);

// Reads the received PNG (at most 50 MiB) and decodes it (at most 64 MiB of
// pixels), marks it as the last received picture and hands it to `write`
// with the file's bytes as they came. Fails with the reading or decoding
// error, before marking or writing anything.
Result<void> apply_received_image(ClipboardSyncState& state, const std::function<void(ClipboardPicture)>& write,
                                  const std::filesystem::path& png);

// Fills the clipboard operations of `ops` with the system clipboard.
void use_system_clipboard(ShellOps& ops, std::shared_ptr<os::SystemClipboard> clipboard);

}  // namespace tavro
