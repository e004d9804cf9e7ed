#include "core/transfer/partial_file_lock.hpp"

namespace tavro {

std::shared_ptr<PartialFileLocks> make_partial_file_locks() { return std::make_shared<PartialFileLocks>(1); }

asio::awaitable<PartialFileLock> lock_partial_file(std::shared_ptr<PartialFileLocks> locks,
                                                   std::filesystem::path partial_path) {
  return take_turn(std::move(locks), std::move(partial_path));
}

}  // namespace tavro
