#include "core/content/content.hpp"

#include "core/base/unicode.hpp"

namespace tavro {

ContentKind choose_content_kind(std::string_view text, bool clipboard) {
  if (clipboard) return ContentKind::Clipboard;
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || contains_unicode_white_space(trimmed)) return ContentKind::Text;
  if (trimmed.starts_with("https://") || trimmed.starts_with("http://")) return ContentKind::Link;
  return ContentKind::Text;
}

asio::awaitable<Result<void>> send_text(std::shared_ptr<Node> node, std::string peer_text, std::string text,
                                        bool clipboard) {
  auto peer = parse_peer_id(peer_text);
  if (!peer) co_return fail(unknown_device_message);
  Request::Content content{choose_content_kind(text, clipboard), std::move(text)};
  co_return co_await node->request(*peer, std::move(content));
}

asio::awaitable<Result<void>> send_clipboard(std::shared_ptr<Node> node, std::string peer_text,
                                             ReadClipboardText read_clipboard) {
  std::optional<std::string> text = read_clipboard();
  if (!text) co_return fail("Your clipboard is empty.");
  co_return co_await send_text(std::move(node), std::move(peer_text), std::move(*text), true);
}

asio::awaitable<Result<void>> receive_content(std::shared_ptr<Node> node, PeerId remote, Request::Content content,
                                              std::shared_ptr<QuicStream> io) {
  if (content.text.size() > max_content_bytes) {
    Response refusal{Response::Rejected{ErrorCode::TooLarge}};
    co_return co_await answer(*io, refusal);
  }
  Response ok{Response::Ok{}};
  if (auto answered = co_await answer(*io, ok); !answered) co_return answered;
  node->raise(CoreEvent{CoreEvent::ContentReceived{remote, content.kind, std::move(content.text)}});
  co_return Result<void>{};
}

void install_content_receiver(const std::shared_ptr<Node>& node) { node->set_handler(ContentHandler(receive_content)); }

}  // namespace tavro
