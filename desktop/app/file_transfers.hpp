#pragma once

// The core's file transfers as the shell uses them: the one place where the
// shell reaches the sending and receiving of files.

#include <filesystem>
#include <memory>

#include "core/node/node.hpp"
#include "desktop/app/shell_state.hpp"

namespace tavro {

// Starts receiving file offers into the node's receive folder, and the
// daily sweep of what unfinished ones leave, and returns the sender of
// files.
SendFiles install_file_transfers(const std::shared_ptr<Node>& node, const std::filesystem::path& received_files);

}  // namespace tavro
