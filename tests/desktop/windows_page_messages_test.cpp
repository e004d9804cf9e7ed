// The wire between the page and the program inside WebView2, with the view
// replaced by a recorder of what the program posts to the page.

#include "desktop/os/windows/page_messages.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace tavro::test {
namespace {

using os::page_origin;
using Json = nlohmann::json;

struct FakeView {
  std::vector<Json> posted;
  std::vector<std::pair<std::string, Json>> invoked;
  std::optional<CommandResult> command_answer = nlohmann::ordered_json{{"me", "Desk"}};
  int moves = 0;
  int dialogs = 0;
  int folder_dialogs = 0;

  os::PageRoutes routes() {
    os::PageRoutes r;
    r.app_version = "0.1.0";
    r.invoke = [this](std::string name, Json args, os::ReplyFn reply) {
      invoked.emplace_back(name, args);
      if (command_answer) reply(*command_answer);
    };
    r.open_files = [this](bool folders, os::ReplyFn reply) {
      ++dialogs;
      folder_dialogs += folders ? 1 : 0;
      reply(nlohmann::ordered_json::array({"C:\\Users\\a\\notes.txt"}));
    };
    r.start_window_move = [this] { ++moves; };
    r.post = [this](std::string message) { posted.push_back(Json::parse(message)); };
    return r;
  }
};

const std::string page = std::string(page_origin) + "index.html";

TEST(PageMessages, EveryCallIsAnsweredUnderItsId) {
  struct Case {
    const char* message;
    // Brace nesting decides the JSON type: {{"me", "Desk"}} is an object with one member, while
    // {"C:\\Users\\a\\notes.txt"} is an array with one string.
    Json answer;  // the reply's members besides kind and id
  };
  const Case cases[] = {
      {R"({"id":1,"kind":"invoke","command":"snapshot","args":{}})", {{"ok", true}, {"value", {{"me", "Desk"}}}}},
      {R"({"id":2,"kind":"appVersion"})", {{"ok", true}, {"value", "0.1.0"}}},
      {R"({"id":3,"kind":"openFiles"})", {{"ok", true}, {"value", {"C:\\Users\\a\\notes.txt"}}}},
      {R"({"id":4,"kind":"startDrag"})", {{"ok", true}, {"value", nullptr}}},
      {R"({"id":5,"kind":"log","text":"page error"})", {{"ok", true}, {"value", nullptr}}},
      {R"({"id":6,"kind":"invoke","args":{}})", {{"ok", false}, {"error", "a command needs a name"}}},
      {R"({"id":7,"kind":"invoke","command":7})", {{"ok", false}, {"error", "a command needs a name"}}},
      {R"({"id":8,"kind":"shutdown"})",
       {{"ok", false}, {"error", R"(unknown bridge message: {"id":8,"kind":"shutdown"})"}}},
      {R"({"id":9})", {{"ok", false}, {"error", R"(unknown bridge message: {"id":9})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh view for each case, so the count of one below belongs to this message alone.
    FakeView view;
    os::route_page_message(view.routes(), page, c.message, {});
    ASSERT_EQ(view.posted.size(), 1u);
    Json expected = c.answer;
    expected["kind"] = "reply";
    // The id is taken from the message itself. Case 8 thus expects kind "reply", id 8, ok false
    // and an error that quotes the whole message back.
    expected["id"] = Json::parse(c.message)["id"];
    // Whole objects are compared, so a surplus member, such as a value beside an error, fails as
    // well as a missing one.
    EXPECT_EQ(view.posted[0], expected);
  }
}

TEST(PageMessages, TheFileDialogPicksFoldersWhenAsked) {
  FakeView view;
  for (const char* message : {R"({"id":1,"kind":"openFiles"})", R"({"id":2,"kind":"openFiles","folders":true})",
                              R"({"id":3,"kind":"openFiles","folders":"yes"})"})
    os::route_page_message(view.routes(), page, message, {});
  EXPECT_EQ(view.dialogs, 3);
  EXPECT_EQ(view.folder_dialogs, 1);
}

TEST(PageMessages, CommandsReachTheProgramWithTheirArgumentsAndFailuresComeBackAsText) {
  FakeView view;
  // The inner optional stays filled but holds the error side, so FakeView replies at once with a
  // failure rather than staying silent.
  view.command_answer = std::unexpected(std::string("unknown peer"));
  os::route_page_message(view.routes(), page,
                         R"({"id":12,"kind":"invoke","command":"send_text","args":{"peer":"p","text":"hi"}})", {});
  ASSERT_EQ(view.invoked.size(), 1u);
  EXPECT_EQ(view.invoked[0].first, "send_text");
  // The handler gets the content of "args" alone, without the id, kind or command around it.
  EXPECT_EQ(view.invoked[0].second, (Json{{"peer", "p"}, {"text", "hi"}}));
  ASSERT_EQ(view.posted.size(), 1u);
  EXPECT_EQ(view.posted[0], (Json{{"kind", "reply"}, {"id", 12}, {"ok", false}, {"error", "unknown peer"}}));
}

TEST(PageMessages, AnAnswerGivenLaterStillReachesThePage) {
  FakeView view;
  view.command_answer.reset();
  os::ReplyFn held;
  auto routes = view.routes();
  // Replaces the recorder's handler with one that keeps the reply and returns without calling it,
  // so view.invoked plays no part here. The post callback still writes to view.
  routes.invoke = [&](std::string, Json, os::ReplyFn reply) { held = std::move(reply); };
  os::route_page_message(routes, page, R"({"id":3,"kind":"invoke","command":"pair","args":{"code":"x"}})", {});
  EXPECT_TRUE(view.posted.empty());
  // Runs after route_page_message has returned, so whatever the reply callback needs to reach the
  // page has to outlive that call.
  held(nlohmann::ordered_json{{"name", "iPhone"}});
  ASSERT_EQ(view.posted.size(), 1u);
  EXPECT_EQ(view.posted[0]["value"]["name"], "iPhone");
}

TEST(PageMessages, OtherDocumentsAreRefused) {
  for (std::string source : {"https://example.com/", "https://tavro.localhost.example.com/", "", "about:blank",
                             "http://tavro.localhost/"}) {
    SCOPED_TRACE(source);
    LogCapture log;
    FakeView view;
    os::route_page_message(view.routes(), source, R"({"id":1,"kind":"invoke","command":"quit"})", {"C:\\x"});
    EXPECT_TRUE(view.invoked.empty());
    ASSERT_EQ(view.posted.size(), 1u);
    // The refusal carries id 1, so the page can match it to its call instead of waiting for an
    // answer.
    EXPECT_EQ(view.posted[0], (Json{{"kind", "reply"}, {"id", 1}, {"ok", false}, {"error", "not allowed"}}));
  }
}

TEST(PageMessages, ADropCarriesThePathsOfTheFilesThatCameWithIt) {
  FakeView view;
  // A drop has no id and is not a call: what comes back is a "drag" event, not a reply. The page
  // supplies the position, and the paths come from the separate list argument.
  os::route_page_message(view.routes(), page, R"({"kind":"drop","position":{"x":120,"y":300.5}})",
                         {"C:\\Users\\a\\photo.jpg", "C:\\Users\\a\\Folder"});
  ASSERT_EQ(view.posted.size(), 1u);
  EXPECT_EQ(view.posted[0], (Json{{"kind", "drag"},
                                  {"event",
                                   {{"type", "drop"},
                                    {"position", {{"x", 120.0}, {"y", 300.5}}},
                                    {"paths", {"C:\\Users\\a\\photo.jpg", "C:\\Users\\a\\Folder"}}}}}));
  // A position that is no position still ends the drag for the page.
  os::route_page_message(view.routes(), page, R"({"kind":"drop","position":"left"})", {});
  // The same view is used again, so the second event is at index 1 behind the first.
  ASSERT_EQ(view.posted.size(), 2u);
  // "left" is not an object with x and y, so the position falls back to 0, 0. The paths stay an
  // empty array rather than null, so the page can still loop over them.
  EXPECT_EQ(view.posted[1]["event"]["position"], (Json{{"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(view.posted[1]["event"]["paths"], Json::array());
}

TEST(PageMessages, WhatCannotBeAnsweredIsLoggedAndDropped) {
  // Four ways to lack a usable id: text that does not parse, JSON that is no object, an object
  // without an id, and an id that is a string instead of a number. The third names a real kind and
  // command, yet must not be run.
  for (const char* message : {"not json", "[1,2]", R"({"kind":"invoke","command":"quit"})", R"({"id":"7"})"}) {
    SCOPED_TRACE(message);
    LogCapture log;
    FakeView view;
    os::route_page_message(view.routes(), page, message, {});
    EXPECT_TRUE(view.posted.empty());
    EXPECT_TRUE(view.invoked.empty());
    bool logged = false;
    // One matching line is enough; other lines in the capture do not matter.
    for (const auto& line : log.lines()) logged |= line.starts_with("warning a page message without an id");
    EXPECT_TRUE(logged);
  }
}

TEST(PageMessages, EventsAndTextThatIsNoUtf8) {
  Json event = Json::parse(os::event_message("tavro", {{"type", "files"}, {"paths", {"C:\\a.txt"}}}));
  EXPECT_EQ(event, (Json{{"kind", "event"}, {"name", "tavro"}, {"payload", {{"type", "files"}, {"paths", {"C:\\a.txt"}}}}}));
  // A peer's name is its own text: broken UTF-8 arrives replaced, not as a
  // failure to send anything.
  Json reply = Json::parse(os::reply_message(4, nlohmann::ordered_json{{"name", "bad \xff name"}}));
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. It takes the place of the single byte
  // FF, and the text on both sides stays. The space after \xBD also ends the hex escape in this
  // literal.
  EXPECT_EQ(reply["value"]["name"], "bad \xEF\xBF\xBD name");
}

TEST(PageMessages, RequestPathsUnderAnOrigin) {
  struct Case {
    const char* uri;
    std::string_view origin;
    // Empty when the address is not under the origin, which differs from "/" for the origin's
    // root.
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"https://tavro.localhost/index.html", page_origin, "/index.html"},
      {"https://tavro.localhost/", page_origin, "/"},
      {"https://tavro.localhost/app.js?v=2#top", page_origin, "/app.js"},
      {"https://tavro.localhost.evil/app.js", page_origin, std::nullopt},
      {"https://other.localhost/app.js", page_origin, std::nullopt},
      {"tavro-asset://localhost/C%3A%5Cx%5Cy.png", os::picture_origin, "/C%3A%5Cx%5Cy.png"},
      {"tavro-asset://elsewhere/C%3A%5Cx.png", os::picture_origin, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // A found path starts with its slash and loses query and fragment: "/app.js?v=2#top" gives
    // "/app.js". Percent escapes are left as they are, so "%3A" does not become a colon here.
    EXPECT_EQ(os::path_under(c.uri, c.origin), c.path);
  }
}

}  // namespace
}  // namespace tavro::test
