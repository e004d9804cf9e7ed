// The packaged toast's click: the document that carries the item's id, the
// argument a new start is given, and its hand-over to the running program.
// Shared code, so these run on Linux and under wine.

#include "desktop/app/open_item.hpp"

#include <gtest/gtest.h>

#include "core/base/uuid_v4.hpp"
#include "desktop/app/app_host.hpp"
#include "desktop/integration/toast.hpp"
#include "tests/desktop/control_fixture.hpp"

namespace tavro::test {
namespace {

constexpr const char* id = "0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0";
const std::string plain_toast =
    "<toast><visual><binding template=\"ToastGeneric\"><text>0102030405</text><text>Saved a&amp;b&lt;c&gt;.txt</text>"
    "</binding></visual></toast>";

TEST(PackagedToastLaunch, TheClickArgumentIsTheOnlyAdditionAndIsEscaped) {
  EXPECT_EQ(toast_xml("0102030405", "Saved a&b<c>.txt"), plain_toast);
  EXPECT_EQ(
      toast_xml("0102030405", "Saved a&b<c>.txt", open_item_argument(id)),
      "<toast launch=\"--open-item=" + std::string(id) + "\">" + plain_toast.substr(std::string("<toast>").size()));
  EXPECT_EQ(toast_xml("t", "b", "a\"b&<>"),
            "<toast launch=\"a&quot;b&amp;&lt;&gt;\"><visual><binding template=\"ToastGeneric\"><text>t</text>"
            "<text>b</text></binding></visual></toast>");
}

TEST(PackagedToastLaunch, OnlyAToastWithAnActionLaunchesWithAnArgument) {
  std::vector<std::string> shown;
  ToastOps ops;
  ops.has_package_identity = [] { return true; };
  ops.show_packaged = [&](const std::string& xml) -> Result<void> {
    shown.push_back(xml);
    return {};
  };
  show_toast(ops, "0102030405", "Saved a&b<c>.txt");
  show_toast(ops, "0102030405", "Saved a&b<c>.txt", ToastAction{"Open", [] {}, open_item_argument(id)});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], plain_toast);
  EXPECT_TRUE(shown[1].starts_with("<toast launch=\"--open-item=" + std::string(id) + "\"><visual>")) << shown[1];
}

TEST(OpenItemArgument, OnlyAnIdAsTheProgramMakesThemAsksForAnything) {
  EXPECT_EQ(open_item_id({"tavro", open_item_argument(id)}), id);
  EXPECT_EQ(open_item_id({"tavro", "--show", "a.txt", open_item_argument(id)}), id);
  for (int i = 0; i < 20; ++i) {
    auto made = new_uuid_v4();
    EXPECT_EQ(open_item_id({"tavro", open_item_argument(made)}), made);
  }
  const std::vector<std::string> refused = {
      "--open-item=0F1E2D3C-4B5A-4968-A7B6-C5D4E3F2A1B0",   // upper case
      "--open-item=0f1e2d3c-4b5a-3968-a7b6-c5d4e3f2a1b0",   // not version 4
      "--open-item=0f1e2d3c-4b5a-4968-c7b6-c5d4e3f2a1b0",   // not the variant
      "--open-item=0f1e2d3c4b5a-4968-a7b6-c5d4e3f2a1b0-",   // hyphens misplaced
      "--open-item=0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0 ",  // trailing space
      "--open-item=0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0x",
      "--open-item=0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b",
      "--open-item=",
      "--open-item=C:\\Users\\me\\Downloads\\Tavro\\a.exe",
      "--open-item=/home/me/Downloads/Tavro/a.sh",
      "--open-item=https://example.org/",
      "--open-item=..\\..\\0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0",
      std::string("--open-item=0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0\0", 49),
  };
  // Asked to open something that is no item: nothing.
  for (const auto& arg : refused) EXPECT_EQ(open_item_id({"tavro", arg}), "") << arg;
  for (const char* arg :
       {"--open-item", "--open-item0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0",
        "open-item:0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0", "--OPEN-ITEM=0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0"})
    EXPECT_EQ(open_item_id({"tavro", arg}), std::nullopt) << arg;
  // The program's own path is no argument; the first request decides.
  EXPECT_EQ(open_item_id({open_item_argument(id)}), std::nullopt);
  EXPECT_EQ(open_item_id({}), std::nullopt);
  EXPECT_EQ(open_item_id({"tavro", "--open-item=x", open_item_argument(id)}), "");
}

TEST_F(ControlSocketTest, ASecondStartHandsOverTheItemToOpenAndNothingElse) {
  ASSERT_TRUE(server->listen(path, handlers()));
  auto handed = hand_over(path, {"tavro", open_item_argument(id)}, dir.path);
  EXPECT_EQ(handed.outcome, HandOver::taken);
  EXPECT_EQ(handed.files, 0u);
  // A malformed request is not passed on: the running program learns only
  // that there is nothing to open.
  EXPECT_EQ(hand_over(path, {"tavro", "--open-item=C:\\x.exe"}, dir.path).outcome, HandOver::taken);
  EXPECT_EQ(hand_over(path, {"tavro"}, dir.path).outcome, HandOver::taken);
  // Another program on the channel: only a text reaches the handler, as sent.
  auto client = ControlConnection::open(path);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(client->request({{"handover", {{"files", nlohmann::json::array()}, {"open", 5}}}}));
  ASSERT_TRUE(client->request({{"handover", {{"files", nlohmann::json::array()}, {"open", "../x"}}}}));
  std::lock_guard guard(lock);
  EXPECT_EQ(handed_items, (std::vector<std::string>{id, "", "(none)", "(none)", "../x"}));
  for (const auto& files : handovers) EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace tavro::test
