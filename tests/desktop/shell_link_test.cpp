#include "desktop/integration/shell_link.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

// lnkinfo (liblnk) reads the link back, as an independent reader.
std::string lnkinfo(const std::vector<std::uint8_t>& bytes) {
  TempDir dir;
  auto file = dir.path / "Tavro.lnk";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  // The quotes keep a path with spaces in one piece. Error output is merged in, so lnkinfo's
  // complaint appears in the report that a failing check prints.
  std::string command = "lnkinfo '" + file.string() + "' 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  pclose(pipe);
  return out;
}

// The value lnkinfo prints after "<label> :" (tabs and spaces trimmed).
std::string field(const std::string& report, const std::string& label) {
  auto at = report.find(label);
  // Returned as a value that equals no path, so the comparison fails and names the label.
  if (at == std::string::npos) return "<missing " + label + ">";
  auto colon = report.find(':', at + label.size());
  // On a last line without a newline this is npos; the length is then huge and substr cuts it at
  // the end of the report.
  auto end = report.find('\n', colon);
  auto value = report.substr(colon + 1, end - colon - 1);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

TEST(ShellLink, LnkinfoReadsTargetAndWorkingDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "lnkinfo, the independent reader, is a Linux program";
#endif
  struct Case {
    std::string target, folder;
  };
  // The second case has non-ASCII letters in UTF-8; its literal is split after \xA7 because the
  // following "a" would count as a hex digit. In the third, the folder keeps its backslash: "D:"
  // alone would mean the current folder of that drive.
  std::vector<Case> cases = {
      {"C:\\Program Files\\Tavro\\Tavro.exe", "C:\\Program Files\\Tavro"},
      {"C:\\Users\\\xC3\xA7" "a\xC4\x9F" "la\\AppData\\Local\\Microsoft\\WindowsApps\\Tavro.exe",
       "C:\\Users\\\xC3\xA7" "a\xC4\x9F" "la\\AppData\\Local\\Microsoft\\WindowsApps"},
      {"D:\\Tavro.exe", "D:\\"},
  };
  for (const auto& c : cases) {
    auto report = lnkinfo(shell_link_bytes({c.target, 0x20, 123456}));
    EXPECT_EQ(field(report, "Local path"), c.target) << report;
    EXPECT_EQ(field(report, "Working directory"), c.folder) << report;
    EXPECT_EQ(report.find("Arguments"), std::string::npos);
    EXPECT_EQ(report.find("Icon location"), std::string::npos);
  }
}

TEST(ShellLink, HeaderFields) {
  auto bytes = shell_link_bytes({"C:\\a\\b.exe", 0x20, 7});
  // The header is 76 bytes, so more must follow it. ASSERT, because the lines below index up to
  // byte 60.
  ASSERT_GT(bytes.size(), 76u);
  // 0x4C is 76, the header's own size. Numbers are little-endian, so each check here reads the
  // lowest byte of its field.
  EXPECT_EQ(bytes[0], 0x4C);
  EXPECT_EQ(bytes[4], 0x01);   // the shell link class id starts 01 14 02 00
  // 0x02 + 0x10 + 0x80 = 0x92; the bits for arguments (0x20) and icon location (0x40) stay clear.
  EXPECT_EQ(bytes[20], 0x92);  // HasLinkInfo | HasWorkingDir | IsUnicode
  EXPECT_EQ(bytes[24], 0x20);  // attributes
  EXPECT_EQ(bytes[52], 7);     // file size
  EXPECT_EQ(bytes[60], 1);     // shown normally
}

TEST(SendToLink, PathAndTarget) {
  EXPECT_EQ(send_to_link_path(std::nullopt), std::nullopt);
  EXPECT_EQ(send_to_link_path("C:\\Users\\u\\AppData\\Roaming"),
            "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\SendTo\\Tavro.lnk");
  // The flag decides which path counts: false takes the second argument as it is, true builds on
  // the third. If the chosen one is missing the answer is nullopt, even when the other is present.
  EXPECT_EQ(send_to_link_target(false, "C:\\T\\Tavro.exe", "C:\\L"), "C:\\T\\Tavro.exe");
  EXPECT_EQ(send_to_link_target(false, std::nullopt, "C:\\L"), std::nullopt);
  EXPECT_EQ(send_to_link_target(true, "C:\\T\\Tavro.exe", "C:\\L"), "C:\\L\\Microsoft\\WindowsApps\\Tavro.exe");
  EXPECT_EQ(send_to_link_target(true, "C:\\T\\Tavro.exe", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tavro::test
