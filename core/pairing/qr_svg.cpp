#include <fmt/format.h>

#include <qrcodegen/qrcodegen.hpp>

#include <limits>
#include <optional>
#include <vector>

#include "core/pairing/ticket.hpp"

namespace tavro {

namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

enum class Mode { Numeric, Alphanumeric, Byte };
constexpr int mode_count = 3;

bool fits(Mode mode, char c) {
  static constexpr std::string_view alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  switch (mode) {
    case Mode::Numeric: return c >= '0' && c <= '9';
    case Mode::Alphanumeric: return alnum.find(c) != std::string_view::npos;
    case Mode::Byte: return true;
  }
  return false;
}

int count_bits(Mode mode, int version) {
  const int group = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  static constexpr int bits[mode_count][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
  return bits[static_cast<int>(mode)][group];
}

// Per-character cost in sixths of a bit: 10 bits per 3 digits, 11 per 2
// alphanumerics, 8 per byte.
int char_cost_sixths(Mode mode) {
  switch (mode) {
    case Mode::Numeric: return 20;
    case Mode::Alphanumeric: return 33;
    case Mode::Byte: return 48;
  }
  return 48;
}

QrSegment make_segment(Mode mode, const std::string& text) {
  switch (mode) {
    case Mode::Numeric: return QrSegment::makeNumeric(text.c_str());
    case Mode::Alphanumeric: return QrSegment::makeAlphanumeric(text.c_str());
    case Mode::Byte: break;
  }
  return QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The segmentation with the shortest bit stream for `version`, by dynamic
// programming over (position, mode): staying in a mode costs its per-character
// bits, switching costs a new segment header rounded up to whole bits.
std::vector<QrSegment> shortest_segments(std::string_view text, int version) {
  const std::size_t n = text.size();
  constexpr int inf = std::numeric_limits<int>::max() / 2;
  // cost[i][m]: least sixths for text[0..i) ending in a segment of mode m.
  std::vector<std::array<int, mode_count>> cost(n + 1);
  std::vector<std::array<int, mode_count>> from(n + 1);
  cost[0].fill(0);
  for (std::size_t i = 0; i < n; ++i) {
    for (int m = 0; m < mode_count; ++m) {
      cost[i + 1][m] = inf;
      if (!fits(static_cast<Mode>(m), text[i])) continue;
      const int header = (4 + count_bits(static_cast<Mode>(m), version)) * 6;
      for (int p = 0; p < mode_count; ++p) {
        int c;
        if (i == 0) {
          if (p != m) continue;
          c = header;
        } else if (p == m) {
          c = cost[i][p];
        } else {
          if (cost[i][p] >= inf) continue;
          c = (cost[i][p] + 5) / 6 * 6 + header;
        }
        if (c >= inf) continue;
        c += char_cost_sixths(static_cast<Mode>(m));
        if (c < cost[i + 1][m]) {
          cost[i + 1][m] = c;
          from[i + 1][m] = p;
        }
      }
    }
  }
  std::vector<Mode> modes(n);
  int m = 0;
  for (int k = 1; k < mode_count; ++k)
    if (n > 0 && cost[n][k] < cost[n][m]) m = k;
  for (std::size_t i = n; i > 0; --i) {
    modes[i - 1] = static_cast<Mode>(m);
    m = from[i][m];
  }
  std::vector<QrSegment> segments;
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start;
    while (end < n && modes[end] == modes[start]) ++end;
    segments.push_back(make_segment(modes[start], std::string(text.substr(start, end - start))));
    start = end;
  }
  return segments;
}

std::optional<QrCode> encode_smallest(std::string_view text) {
  for (int version = QrCode::MIN_VERSION; version <= QrCode::MAX_VERSION; ++version) {
    try {
      return QrCode::encodeSegments(shortest_segments(text, version), QrCode::Ecc::MEDIUM, version, version, -1, false);
    } catch (const qrcodegen::data_too_long&) {
      // The segmentation changes with the version's count widths, so each
      // version is tried with its own.
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> pairing_code_svg(std::string_view code) {
  const std::optional<QrCode> symbol = encode_smallest(code);
  if (!symbol) return fail("pairing code is too long for a QR code");
  const QrCode& qr = *symbol;
  const int size = qr.getSize();
  const int w = size * 8;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<path d=\"M0 0h{0}v{0}H0z\" fill=\"#ffffff\"/><path fill=\"#0b1f3a\" d=\"",
      w);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (qr.getModule(x, y)) fmt::format_to(std::back_inserter(out), "M{} {}h8v8h-8z", x * 8, y * 8);
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace tavro
