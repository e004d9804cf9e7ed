#pragma once

#include <string>

namespace tavro::cli {

// `text` as a QR code (level M, as the pairing code's SVG) drawn with block
// characters, two modules per character cell, light modules in the
// terminal's foreground colour.
std::string terminal_qr(const std::string& text);

}  // namespace tavro::cli
