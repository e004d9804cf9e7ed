#include "desktop/file_transfers.hpp"

// core/transfer.hpp arrives with the file-transfer merge. Until then this
// build has no file transfers and says so; once it is in, the #else branch
// and this check go.
#if __has_include("core/transfer.hpp")
#include "core/transfer.hpp"

namespace tavro {

std::optional<SendFiles> install_file_transfers(const std::shared_ptr<Node>& node) {
  install_file_receiver(node);
  return SendFiles([](std::shared_ptr<Node> n, std::string peer, std::vector<std::string> paths) {
    return send_files(std::move(n), std::move(peer), std::move(paths));
  });
}

}  // namespace tavro
#else

namespace tavro {

std::optional<SendFiles> install_file_transfers(const std::shared_ptr<Node>&) { return std::nullopt; }

}  // namespace tavro
#endif
