#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdio>
#include <fstream>

#include "core/base/base32.hpp"
#include "core/pairing/ticket.hpp"
#include "tests/core/lookup/record_keys.hpp"
#include "tests/support/temp_dir.hpp"
#ifndef _WIN32
#include "tests/support/run_command.hpp"
#endif

namespace tavro {
namespace {

PairingTicket sample_ticket() {
  PeerId id = test::key_from(11).id;
  PairingTicket t;
  t.addr = NodeAddress{id,
                       {TransportAddress{TransportAddress::Ip{SocketAddress{SocketAddress::Family::V4, {127, 0, 0, 1}, 50123}}},
                        TransportAddress{TransportAddress::Relay{"https://relay.example.net./"}}}};
  t.secret.fill(0xa5);
  t.device = DeviceInfo{"Ayşe's laptop", DeviceKind::Windows};
  return t;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(PairingCode, TextRoundTripsWithSpacesAndAnyCase) {
  const PairingTicket t = sample_ticket();
  const std::string code = pairing_code_text(t);
  ASSERT_EQ(code.rfind("TAVRO1:", 0), 0u);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 7), std::string::npos);
  for (const std::string& variant : {code, "  " + code + "\n", "\t" + lower(code) + " \r\n", "\u3000" + code}) {
    auto parsed = parse_code(variant);
    ASSERT_TRUE(parsed) << variant;
    EXPECT_EQ(*parsed, t);
  }
}

TEST(PairingCode, RefusalsAllSayTheSame) {
  const std::string code = pairing_code_text(sample_ticket());
  const std::string cases[] = {
      code.substr(0, 20) + " " + code.substr(20),
      code.substr(0, 20) + "\n" + code.substr(20),
      "TAVRO1",
      "",
      "TAVRO2:" + code.substr(7),
      "TAVRO1;" + code.substr(7),
      "TAVRO1:" + code.substr(7, 30),  // the ticket ends early
      code + "=",
      "TAVRO1:" + code.substr(7) + "1",  // '1' is not base32
      // Cut inside a UTF-8 sequence whose leading bits read as white space.
      "\xe2\x85",
      code + "\xe2\x85",
      "\xe2\x85" + code,
      "\x85" + code,
  };
  for (const auto& text : cases) {
    auto parsed = parse_code(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), "That isn't a Tavro pairing code.");
  }
}

TEST(PairingCode, TrailingTicketBytesAreIgnored) {
  // A ticket of a later revision may carry more; this one still reads.
  const PairingTicket t = sample_ticket();
  auto bytes = base32_decode(pairing_code_text(t).substr(7)).value();
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
  auto parsed = parse_code("TAVRO1:" + base32_encode(bytes));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
}

// The picture is read back with Linux programs (rsvg-convert, zbarimg).
#ifndef _WIN32
TEST(PairingCodeQr, SvgStructureAndARealDecoderReadsIt) {
  using test::run_command;
  const std::string code = pairing_code_text(sample_ticket());
  auto svg = pairing_code_svg(code);
  ASSERT_TRUE(svg) << svg.error().text();

  // The fixed frame around the module paths, with the width W filled in.
  const std::string head_start =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
      "version=\"1.1\" width=\"";
  ASSERT_EQ(svg->rfind(head_start, 0), 0u) << *svg;
  const int width = std::stoi(svg->substr(head_start.size()));
  const std::string w = std::to_string(width);
  const std::string head = head_start + w + "\" height=\"" + w + "\" viewBox=\"0 0 " + w + " " + w +
                           "\" shape-rendering=\"crispEdges\"><path d=\"M0 0h" + w + "v" + w +
                           "H0z\" fill=\"#ffffff\"/><path fill=\"#0b1f3a\" d=\"";
  const std::string tail = "\"/></svg>";
  ASSERT_EQ(svg->rfind(head, 0), 0u) << *svg;
  ASSERT_TRUE(svg->ends_with(tail));
  const std::string data = svg->substr(head.size(), svg->size() - head.size() - tail.size());
  ASSERT_EQ(width % 8, 0);
  const int modules = width / 8;
  EXPECT_EQ((modules - 17) % 4, 0) << "a QR symbol has 17 + 4 * version modules per side";
  // Every dark module is "M<x> <y>h8v8h-8z" on the 8-unit grid, in row-major order.
  std::size_t pos = 0;
  long last = -1;
  while (pos < data.size()) {
    ASSERT_EQ(data[pos], 'M');
    std::size_t space = data.find(' ', pos);
    std::size_t h = data.find("h8v8h-8z", space);
    ASSERT_NE(space, std::string::npos);
    ASSERT_NE(h, std::string::npos);
    const long x = std::stol(data.substr(pos + 1, space - pos - 1));
    const long y = std::stol(data.substr(space + 1, h - space - 1));
    ASSERT_EQ(x % 8, 0);
    ASSERT_EQ(y % 8, 0);
    const long index = (y / 8) * modules + x / 8;
    ASSERT_GT(index, last);
    last = index;
    pos = h + 8;
  }
  // No quiet zone: the finder pattern's corner module is dark at the origin.
  EXPECT_EQ(data.rfind("M0 0h8v8h-8z", 0), 0u);
  EXPECT_EQ(svg->find('\n'), std::string::npos);

  test::TempDir dir;
  const auto svg_path = dir.path / "code.svg";
  const auto png_path = dir.path / "code.png";
  std::ofstream(svg_path) << *svg;
  // Decoders need the quiet zone the SVG leaves out: render on a white page.
  ASSERT_EQ(std::system(("rsvg-convert --background-color=white --page-width=" + std::to_string(width + 64) +
                         " --page-height=" + std::to_string(width + 64) + " --left=32 --top=32 -o " +
                         png_path.string() + " " + svg_path.string())
                            .c_str()),
            0);
  EXPECT_EQ(run_command("zbarimg --quiet --raw " + png_path.string()).out, code + "\n");
}
#endif

TEST(PairingCodeQr, PicksTheSmallestVersionAtLevelM) {
  // 7 + 45 alphanumerics need version 3 at level M (capacity 61 for M v3, 38 for M v2).
  std::string text = "TAVRO1:" + std::string(45, 'A');
  auto svg = pairing_code_svg(text);
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find("width=\"232\""), std::string::npos);  // 29 modules
  // 38 alphanumerics fit version 2 (25 modules).
  auto small = pairing_code_svg("TAVRO1:" + std::string(31, 'B'));
  EXPECT_NE(small->find("width=\"200\""), std::string::npos);
}

}  // namespace
}  // namespace tavro
