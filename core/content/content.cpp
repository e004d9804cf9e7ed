#include "core/content/content.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "core/async/blocking.hpp"
#include "core/base/hex.hpp"
#include "core/base/random.hpp"
#include "core/base/recent_keys_file.hpp"
#include "core/base/unicode.hpp"
#include "core/files/blake3_hash.hpp"

namespace tavro {

ContentKind choose_content_kind(std::string_view text, bool clipboard) {
  if (clipboard) return ContentKind::Clipboard;
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || contains_unicode_white_space(trimmed)) return ContentKind::Text;
  if (trimmed.starts_with("https://") || trimmed.starts_with("http://")) return ContentKind::Link;
  return ContentKind::Text;
}

namespace {

// What a text is, whatever id it goes under: its kind and bytes.
Node::ItemKey text_item(ContentKind kind, std::string_view text) {
  Blake3Hasher hasher = Blake3Hasher::derive_key("tavro unconfirmed text v1");
  const std::array<std::uint8_t, 1> kind_byte{static_cast<std::uint8_t>(kind)};
  hasher.update(kind_byte);
  hasher.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return hasher.finish();
}

}  // namespace

asio::awaitable<Result<void>> send_text(std::shared_ptr<Node> node, std::string peer_text, std::string text,
                                        bool clipboard, std::optional<ContentId> id) {
  auto peer = parse_peer_id(peer_text);
  if (!peer) co_return fail(unknown_device_message);
  const ContentKind kind = choose_content_kind(text, clipboard);
  if (text.size() > max_content_bytes) co_return fail(ErrorCode::TooLarge);
  // The same text sent again after an attempt whose outcome was not learnt
  // goes under that attempt's id, so the device stores it once.
  const Node::ItemKey item = text_item(kind, text);
  if (!id) id = node->unconfirmed_send(*peer, item);
  if (!id) id = random_array<std::tuple_size_v<ContentId>>();
  const ContentId sent_as = *id;
  Request::Content content{kind, std::move(text), id};
  auto outcome = co_await node->request(*peer, std::move(content));
  node->note_send_outcome(*peer, item, sent_as, outcome);
  co_return outcome;
}

asio::awaitable<Result<void>> send_clipboard(std::shared_ptr<Node> node, std::string peer_text,
                                             ReadClipboardText read_clipboard) {
  std::optional<std::string> text = read_clipboard();
  if (!text) co_return fail("Your clipboard is empty.");
  co_return co_await send_text(std::move(node), std::move(peer_text), std::move(*text), true);
}

namespace {

// The named items that arrived lately, by sender and id; kept in `file`
// too, when there is one.
struct ArrivedItems {
  std::mutex lock;
  RecentKeys<std::pair<PeerId, ContentId>, bool> recent{recent_content_capacity, recent_content_window};
  std::filesystem::path file;

  explicit ArrivedItems(std::filesystem::path kept_in) : file(std::move(kept_in)) {
    if (file.empty()) return;
    load_recent_keys(recent, file,
                     [](const nlohmann::json& entry) -> std::optional<std::pair<std::pair<PeerId, ContentId>, bool>> {
                       auto peer = hex_field<32>(entry, "peer");
                       auto id = hex_field<16>(entry, "id");
                       if (!peer || !id) return std::nullopt;
                       return std::pair{std::pair{PeerId{*peer}, *id}, true};
                     });
  }

  // Whether the item was here already; remembers it from now on. Blocks
  // while the memory's file is replaced.
  bool seen_before(const PeerId& sender, const ContentId& id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock);
    if (recent.find({sender, id}, now)) return true;
    recent.remember({sender, id}, true, now);
    if (file.empty()) return false;
    auto saved = save_recent_keys(recent, file, [](const std::pair<PeerId, ContentId>& key, bool) {
      return nlohmann::json{{"peer", key.first.to_string()}, {"id", hex_encode(key.second)}};
    });
    if (!saved) spdlog::warn("could not keep the ids of received texts: {}", saved.error().text());
    return false;
  }
};

asio::awaitable<Result<void>> receive_content(std::shared_ptr<Node> node, std::shared_ptr<ArrivedItems> arrived,
                                              PeerId remote, Request::Content content, std::shared_ptr<QuicStream> io) {
  if (content.text.size() > max_content_bytes) {
    Response refusal{Response::Rejected{ErrorCode::TooLarge}};
    co_return co_await answer(*io, refusal);
  }
  Response ok{Response::Ok{}};
  if (auto answered = co_await answer(*io, ok); !answered) co_return answered;
  // Counted as arrived once answered: a repeat comes only from a sender that
  // did not hear the answer, and gets it again without a second copy.
  bool repeat = false;
  if (content.id) {
    auto check = [arrived, remote, id = *content.id] { return arrived->seen_before(remote, id); };
    repeat = co_await run_blocking(node->blocking_pool(), std::move(check));
  }
  if (repeat) {
    spdlog::info("a text that arrived before came again; not stored twice remote={}", remote.to_string());
    co_return Result<void>{};
  }
  node->raise(CoreEvent{CoreEvent::ContentReceived{remote, content.kind, std::move(content.text)}});
  co_return Result<void>{};
}

}  // namespace

void install_content_receiver(const std::shared_ptr<Node>& node, const std::filesystem::path& memory_file) {
  auto arrived = std::make_shared<ArrivedItems>(memory_file);
  node->set_handler(ContentHandler(
      [arrived](std::shared_ptr<Node> n, PeerId remote, Request::Content content, std::shared_ptr<QuicStream> io) {
        return receive_content(std::move(n), arrived, remote, std::move(content), std::move(io));
      }));
}

}  // namespace tavro
