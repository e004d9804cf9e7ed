// Clipboard sync end to end: window-less programs, each on a private X
// server, paired on 127.0.0.1; the clipboard is set and read with xclip.

#include <gtest/gtest.h>

#include <random>

#include "core/files/receive_paths.hpp"
#include "core/peers/peers.hpp"
#include "desktop/clipboard/bmp_codec.hpp"
#include "desktop/clipboard/png_codec.hpp"
#include "tests/desktop/process_fixture.hpp"
#include "tests/desktop/x_server.hpp"

namespace tavro::test {
namespace {

using Json = nlohmann::json;

RgbaImage gradient(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  return image;
}

// Pixels that do not compress: the PNG is about as large as the pixels.
RgbaImage noise(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::mt19937_64 random(7);
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(random());
  return image;
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct ClipboardProcessTest : AppProcessTest {
  std::map<std::string, std::unique_ptr<XServer>> servers;
  int files = 0;

  // Starts the device's program on an X server of its own.
  void start_with_display(const std::string& device) {
    auto server = std::make_unique<XServer>();
    ASSERT_FALSE(server->display.empty()) << "Xvfb did not start";
    extra_env[device]["DISPLAY"] = server->display;
    auto temp = root.path / device / "tmp";
    std::filesystem::create_directories(temp);
    extra_env[device]["TMPDIR"] = temp.string();
    servers[device] = std::move(server);
    start_program(device);
  }

  std::filesystem::path file_with(const std::string& text) {
    auto path = root.path / ("clip-" + std::to_string(files++));
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // xclip takes the clipboard and stays in the background to serve it.
  void copy(const std::string& device, const std::filesystem::path& file, const std::string& type = "UTF8_STRING") {
    auto& xclip = spawn(device, {"/usr/bin/xclip", "-selection", "clipboard", "-t", type, "-i", file.string()});
    ASSERT_EQ(xclip.wait(), 0) << xclip.stderr_text();
  }
  void copy_text(const std::string& device, const std::string& text) { copy(device, file_with(text)); }

  // The clipboard-owner helper with several targets at once.
  void copy_targets(const std::string& device, std::vector<std::string> targets) {
    targets.insert(targets.begin(), TAVRO_CLIPBOARD_OWNER);
    auto& owner = spawn(device, std::move(targets));
    ASSERT_TRUE(wait_for([&] { return contains(owner.stdout_text(), "ready"); })) << owner.stderr_text();
  }

  std::optional<std::string> paste(const std::string& device, const std::string& type = "UTF8_STRING") {
    auto& xclip = spawn(device, {"/usr/bin/xclip", "-selection", "clipboard", "-t", type, "-o"});
    if (xclip.wait() != 0) return std::nullopt;
    return read_text(xclip.out);
  }

  Json inbox(const std::string& device) {
    auto& snapshot = cli_done(device, {"call", "snapshot"});
    return Json::parse(snapshot.stdout_text())["inbox"];
  }
  // The texts of the clipboard items in the inbox, oldest first; long ones
  // by their size, so a failure stays readable.
  std::vector<std::string> clipboard_texts(const std::string& device) {
    std::vector<std::string> out;
    for (const auto& item : inbox(device))
      if (item["content"]["type"] == "clipboard") out.insert(out.begin(), shown(item["content"]["text"]));
    return out;
  }
  static std::string shown(const std::string& text) {
    return text.size() > 100 ? std::to_string(text.size()) + " bytes" : text;
  }
  bool has_clipboard_text(const std::string& device, const std::string& text) {
    for (const auto& item : inbox(device))
      if (item["content"]["type"] == "clipboard" && item["content"]["text"] == text) return true;
    return false;
  }
  std::vector<std::string> image_paths(const std::string& device) {
    std::vector<std::string> out;
    for (const auto& item : inbox(device))
      if (item["content"]["type"] == "image") out.push_back(item["content"]["path"]);
    return out;
  }

  std::optional<RgbaImage> pasted_picture(const std::string& device) {
    auto png = paste(device, "image/png");
    if (!png) return std::nullopt;
    std::vector<std::uint8_t> bytes(png->begin(), png->end());
    auto image = decode_png(bytes, 1024 * 1024 * 1024);
    if (!image) return std::nullopt;
    return std::move(*image);
  }
};

TEST_F(ClipboardProcessTest, CopiedTextReachesThePeerOnceAndFollowsTheRules) {
  extra_env["a"]["TAVRO_LOG"] = "debug";
  extra_env["b"]["TAVRO_LOG"] = "debug";
  start_with_display("a");
  start_with_display("b");
  ASSERT_TRUE(ready("a"));
  ASSERT_TRUE(ready("b"));
  auto [a_id, b_id] = pair("a", "b");

  copy_text("a", "hello from a");
  ASSERT_TRUE(wait_for([&] { return paste("b") == "hello from a"; }));
  ASSERT_TRUE(wait_for([&] { return has_clipboard_text("b", "hello from a"); }));
  // b's clipboard write is not sent back; copying the same text on b later is.
  copy_text("b", "hello from a");
  ASSERT_TRUE(wait_for([&] { return has_clipboard_text("a", "hello from a"); }));
  EXPECT_EQ(clipboard_texts("a"), std::vector<std::string>{"hello from a"});

  // Each case is followed by a copy that is sent; had the case been sent,
  // it would have arrived by the end. What is sent arrives before the next
  // copy, so the order is known.
  std::vector<std::string> expected = {"hello from a"};
  auto arrives = [&](const std::string& text) {
    expected.push_back(shown(text));
    ASSERT_TRUE(wait_for([&] { return has_clipboard_text("b", text); })) << shown(text) << "\n"
                                                                         << processes[0]->stdout_text() << "\nB:\n"
                                                                         << processes[1]->stdout_text();
  };
  int round = 0;
  auto then_sentinel = [&] {
    std::string sentinel = "sentinel " + std::to_string(round++);
    copy_text("a", sentinel);
    arrives(sentinel);
  };

  cli_done("a", {"call", "set_clipboard_sync", R"({"on":false})"});
  copy_text("a", "copied while sync is off");
  // Reading the clipboard waits until the change before it is dealt with;
  // the unknown peer keeps anything from being sent.
  auto& barrier = cli_done("a", {"call", "send_clipboard", R"({"peer":"nobody"})"});
  EXPECT_TRUE(contains(barrier.stderr_text(), "Unknown device")) << barrier.stderr_text();
  cli_done("a", {"call", "set_clipboard_sync", R"({"on":true})"});
  then_sentinel();

  std::string longest(1'000'000, 'x');
  copy("a", file_with(longest));
  arrives(longest);
  then_sentinel();
  copy("a", file_with(std::string(1'000'001, 'y')));
  then_sentinel();
  copy("a", file_with(""));
  then_sentinel();

  copy_targets("a", {"UTF8_STRING=marked for no monitoring", "ExcludeClipboardContentFromMonitorProcessing=1"});
  then_sentinel();
  copy_targets("a", {"UTF8_STRING=ignored by viewers", "Clipboard Viewer Ignore="});
  then_sentinel();
  copy_targets("a", {"UTF8_STRING=hunter2", "x-kde-passwordManagerHint=secret"});
  then_sentinel();
  copy_targets("a", {"UTF8_STRING=a public note", "x-kde-passwordManagerHint=public"});
  arrives("a public note");
  then_sentinel();
  // Legacy text targets: Latin-1 STRING becomes UTF-8.
  copy_targets("a", {"STRING=caf\xe9"});
  arrives("caf\xc3\xa9");
  then_sentinel();

  // The program's own copy command is synced like any copy.
  cli_done("a", {"call", "copy_text", R"({"text":"copied by command"})"});
  arrives("copied by command");
  EXPECT_EQ(paste("a"), "copied by command");

  // send_clipboard sends what the clipboard holds, sync or not.
  cli_done("a", {"call", "set_clipboard_sync", R"({"on":false})"});
  copy_text("a", "sent by hand");
  auto& sent = cli_done("a", {"call", "send_clipboard", "{\"peer\":\"" + b_id + "\"}"});
  EXPECT_EQ(*sent.exit_code, 0) << sent.stderr_text();
  arrives("sent by hand");

  EXPECT_EQ(clipboard_texts("b"), expected);
  // Clipboard contents are logged as lengths only, at debug level too.
  for (const auto& p : processes) {
    if (!p->command.starts_with(std::string(TAVRO_PROGRAM) + " ")) continue;
    for (const char* text : {"copied by command", "sent by hand"})
      EXPECT_FALSE(contains(p->stdout_text() + p->stderr_text(), text)) << p->command << " logged " << text;
  }

  // Losing the X server ends the watcher, not the program.
  servers["a"]->stop();
  ASSERT_TRUE(wait_for([&] { return contains(processes[0]->stdout_text(), "clipboard watcher stopped: "); }));
  auto& peers = cli_done("a", {"peers"});
  EXPECT_EQ(*peers.exit_code, 0);
  EXPECT_FALSE(processes[0]->finished());
}

TEST_F(ClipboardProcessTest, CopiedPicturesArriveAsPicturesAndAreNotSentBack) {
  start_with_display("a");
  start_with_display("b");
  ASSERT_TRUE(ready("a"));
  ASSERT_TRUE(ready("b"));
  pair("a", "b");

  auto picture = gradient(64, 48);
  picture.pixels[3] = 10;  // some transparency
  auto png = root.path / "picture.png";
  write_bytes(png, encode_png(picture).value());
  copy("a", png, "image/png");
  ASSERT_TRUE(wait_for([&] { return pasted_picture("b") == picture; }));
  ASSERT_TRUE(wait_for([&] { return image_paths("b").size() == 1; }));
  auto stored = image_paths("b")[0];
  EXPECT_TRUE(contains(stored, (receive_folder("b") / ".tavro-clipboard").string())) << stored;
  // The PNG travels as it was copied, and is served so.
  auto as_copied = read_png_picture(png, max_clipboard_picture_bytes, received_picture_memory_limit).value();
  EXPECT_EQ(read_png_picture(stored, max_clipboard_picture_bytes, received_picture_memory_limit).value().png,
            as_copied.png);
  auto pasted = paste("b", "image/png");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(std::vector<std::uint8_t>(pasted->begin(), pasted->end()), as_copied.png);
  // A program that asks for a bitmap gets one made from the pixels.
  auto pasted_bmp = paste("b", "image/bmp");
  ASSERT_TRUE(pasted_bmp);
  EXPECT_EQ(decode_bmp(std::vector<std::uint8_t>(pasted_bmp->begin(), pasted_bmp->end()), 1 << 20).value(), picture);
  // Sent from the user's private runtime folder, where the file stays.
  EXPECT_FALSE(std::filesystem::is_empty(runtime / "tavro-clipboard"));
  EXPECT_EQ(std::filesystem::status(runtime / "tavro-clipboard").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A bitmap on the clipboard is sent as PNG too.
  auto bitmap_picture = gradient(33, 17);
  auto bmp = root.path / "picture.bmp";
  write_bytes(bmp, encode_bmp(bitmap_picture));
  copy("a", bmp, "image/bmp");
  ASSERT_TRUE(wait_for([&] { return pasted_picture("b") == bitmap_picture; }));
  ASSERT_TRUE(wait_for([&] { return image_paths("b").size() == 2; }));

  // Nothing came back: a text copied on b afterwards arrives alone.
  copy_text("b", "pictures done");
  ASSERT_TRUE(wait_for([&] { return has_clipboard_text("a", "pictures done"); }));
  EXPECT_TRUE(image_paths("a").empty());

  // About 20 MB each way: larger than any single X request, so both
  // programs read and serve it in pieces.
  auto large = noise(2300, 2300);
  auto large_png = root.path / "large.png";
  auto large_bytes = encode_png(large).value();
  ASSERT_GT(large_bytes.size(), 20'000'000u);
  write_bytes(large_png, large_bytes);
  copy("a", large_png, "image/png");
  ASSERT_TRUE(wait_for([&] { return image_paths("b").size() == 3; }));
  EXPECT_TRUE(wait_for([&] { return pasted_picture("b") == large; }));
}

TEST_F(ClipboardProcessTest, AnUnreachablePeerOnlyDelaysTheOthers) {
  // The first stored peer listens nowhere.
  std::filesystem::create_directories(data_dir("a"));
  PairedPeer gone;
  gone.id = parse_peer_id(random_peer_id()).value();
  gone.device = DeviceInfo{"gone", DeviceKind::Linux};
  gone.addr = NodeAddress{
      gone.id, {TransportAddress{TransportAddress::Ip{SocketAddress{SocketAddress::Family::V4, {127, 0, 0, 1}, 9}}}}};
  std::ofstream(data_dir("a") / "peers.json") << peers_to_json({gone});

  start_with_display("a");
  start_program("b");  // b and c have no display: they still receive
  start_program("c");
  ASSERT_TRUE(ready("a"));
  ASSERT_TRUE(ready("b"));
  ASSERT_TRUE(ready("c"));
  pair("a", "b");
  pair("a", "c");

  copy_text("a", "for everyone");
  EXPECT_TRUE(wait_for([&] { return has_clipboard_text("b", "for everyone"); }));
  EXPECT_TRUE(wait_for([&] { return has_clipboard_text("c", "for everyone"); }));

  // Without a display there is no watcher, so sync is off from the start.
  EXPECT_TRUE(contains(processes[1]->stdout_text(), "clipboard watcher unavailable: cannot open display"))
      << processes[1]->stdout_text();
  auto& snapshot = cli_done("b", {"call", "snapshot"});
  EXPECT_EQ(Json::parse(snapshot.stdout_text())["clipboardSync"], false);
}

}  // namespace
}  // namespace tavro::test
