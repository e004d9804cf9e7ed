/*
 * Encodes text as a QR code and draws it in lines of half-block characters.
 */
#include "cli/terminal_qr.hpp"

#include <qrcodegen/qrcodegen.hpp>

namespace tavro::cli {

std::string terminal_qr(const std::string& text) {
  auto segments = qrcodegen::QrSegment::makeSegments(text.c_str());
  auto qr = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  constexpr int quiet = 2;
  int size = qr.getSize();
  // Outside counts as light, giving the border and filling the last half row: 21 modules plus 4
  // make 25 rows, so 13 lines.
  auto light = [&](int x, int y) { return x < 0 || y < 0 || x >= size || y >= size || !qr.getModule(x, y); };
  std::string out;
  for (int y = -quiet; y < size + quiet; y += 2) {
    for (int x = -quiet; x < size + quiet; ++x) {
      bool top = light(x, y);
      bool bottom = light(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace tavro::cli
