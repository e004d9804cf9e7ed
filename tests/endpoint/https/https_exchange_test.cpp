#include "endpoint/https/exchange.hpp"

#include <gtest/gtest.h>

namespace tavro::net {
namespace {

TEST(HttpReply, CompleteOnlyOnceItsLengthArrivesOrTheServerCloses) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closed;
    int status;        // 0: not complete yet
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no body", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false, 204, ""},
      {"whole body", "HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nabc", false, 200, "abc"},
      {"part of the body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", false, 0, ""},
      {"part of the head", "HTTP/1.1 200 OK\r\nContent-Le", false, 0, ""},
      {"no length, open", "HTTP/1.1 404 Not Found\r\n\r\nxy", false, 0, ""},
      {"no length, closed", "HTTP/1.1 404 Not Found\r\n\r\nxy", true, 404, "xy"},
      {"reason phrase missing", "HTTP/1.1 409\r\nContent-Length: 0\r\n\r\n", false, 409, ""},
  };
  for (const auto& c : cases) {
    auto reply = parse_http_reply(c.bytes, c.closed);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().text();
    if (c.status == 0) {
      EXPECT_FALSE(*reply) << c.name;
      continue;
    }
    ASSERT_TRUE(*reply) << c.name;
    EXPECT_EQ((*reply)->status, c.status) << c.name;
    EXPECT_EQ(std::string((*reply)->body.begin(), (*reply)->body.end()), c.body) << c.name;
  }
}

TEST(HttpReply, MalformedOrInconsistentAnswersFail) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", false},   // more than it announced
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true},    // closed before the rest
      {"HTTP/1.1 20x OK\r\n\r\n", false},                           // status not a number
      {"SIP/2.0 200 OK\r\n\r\n", false},                            // not HTTP
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},     // bad length
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", false},          // bad field
      {"HTTP/1.1 200 OK\r\n", true},                                // closed inside the head
      {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'), false},   // a head without end

      // A head too long, lengths that disagree, a chunked body, white space
      // before a colon.
      {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n", false},
  };
  for (const auto& [bytes, closed] : cases)
    EXPECT_FALSE(parse_http_reply(bytes, closed)) << bytes.substr(0, 60);
}

}  // namespace
}  // namespace tavro::net
