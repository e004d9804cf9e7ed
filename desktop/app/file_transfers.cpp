#include "desktop/app/file_transfers.hpp"

#include "core/transfer/partial_sweeps.hpp"
#include "core/transfer/transfer.hpp"

namespace tavro {

SendFiles install_file_transfers(const std::shared_ptr<Node>& node, const std::filesystem::path& received_files) {
  install_file_receiver(node, received_files);
  start_partial_sweeps(node);
  return SendFiles([](std::shared_ptr<Node> n, std::string peer, std::vector<std::string> paths) {
    return send_files(std::move(n), std::move(peer), std::move(paths));
  });
}

}  // namespace tavro
