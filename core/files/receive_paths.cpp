#include "core/files/receive_paths.hpp"

#include "core/base/hex.hpp"
#include "core/base/path_text.hpp"

namespace tavro {

std::filesystem::path partial_folder(const std::filesystem::path& receive_folder) {
  return receive_folder / ".tavro-partial";
}

std::filesystem::path partial_file_path(const std::filesystem::path& receive_folder,
                                        const ResumeKey& resume_key, const PeerId& sender) {
  std::string name = hex_encode(std::span(resume_key).first<16>()) + "-" +
                     hex_encode(std::span(sender.bytes).first<5>()) + ".part";
  return partial_folder(receive_folder) / path_from_utf8(name);
}

std::filesystem::path clipboard_folder(const std::filesystem::path& receive_folder) {
  return receive_folder / ".tavro-clipboard";
}

std::filesystem::path destination_folder(const std::filesystem::path& receive_folder, bool clipboard) {
  return clipboard ? clipboard_folder(receive_folder) : receive_folder;
}

bool offer_size_allowed(std::uint64_t size, bool clipboard) {
  return !clipboard || size <= max_clipboard_picture_bytes;
}

}  // namespace tavro
