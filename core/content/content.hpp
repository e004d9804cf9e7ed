#pragma once

// Short content: a text, a link or clipboard text, one request each.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/node/node.hpp"

namespace tavro {

// The kind `send_text` uses: Clipboard when asked; Link for a text that,
// trimmed of white space, holds no white space and starts with "https://" or
// "http://"; otherwise Text.
ContentKind choose_content_kind(std::string_view text, bool clipboard);

// Sends `text` to the peer named by `peer_text` (hex or base32 id), named
// `id` when given (the same item sent again keeps its id, so the receiver
// stores it once). Fails with "Unknown device" for an id that does not
// parse, else as Node::request.
asio::awaitable<Result<void>> send_text(std::shared_ptr<Node> node, std::string peer_text, std::string text,
                                        bool clipboard, std::optional<ContentId> id = std::nullopt);

// The clipboard's text, none when it holds no text or cannot be read.
using ReadClipboardText = std::function<std::optional<std::string>()>;

// Sends the clipboard's text as Clipboard content. Fails with "Your clipboard
// is empty." when there is no text, else as send_text.
asio::awaitable<Result<void>> send_clipboard(std::shared_ptr<Node> node, std::string peer_text,
                                             ReadClipboardText read_clipboard);

// Makes `node` take Content requests from paired devices: each is answered,
// and once Ok is written and the stream closed, ContentReceived is raised;
// but only once for an item whose id came from the same device within
// recent_content_window (a sender that did not hear the answer sends it
// again), among the last recent_content_capacity items. With a
// `memory_file`, those ids are kept there as well, and a program started
// again after a crash still knows the items that arrived before it.
void install_content_receiver(const std::shared_ptr<Node>& node, const std::filesystem::path& memory_file = {});
inline constexpr std::size_t recent_content_capacity = 4096;
inline constexpr std::chrono::minutes recent_content_window{60};

}  // namespace tavro
