// The strict HTTP/1.1 head reader that the relay's upgrade, the lookup
// service and the one-shot HTTPS answers share.

#include "endpoint/https/http_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::net::http {
namespace {

struct Case {
  const char* name;
  std::string head;
  const char* refusal;  // a piece of the reason, or null when accepted
};

void expect_refusal(const char* name, const std::string& error, const char* refusal) {
  EXPECT_NE(error.find(refusal), std::string::npos) << name << ": refused with \"" << error << "\"";
}

TEST(HttpHead, RequestsAreAcceptedOnlyInTheirStrictForm) {
  const std::string host = "Host: relay.example.com\r\n";
  const std::vector<Case> cases = {
      {"plain", "GET /relay HTTP/1.1\r\n" + host + "\r\n", nullptr},
      {"http 1.0 without host", "GET /health HTTP/1.0\r\n\r\n", nullptr},
      {"white space around values", "PUT /x HTTP/1.1\r\nhost:r\r\nContent-Length: \t7  \r\n\r\n", nullptr},
      {"equal lengths repeated", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 7\r\ncontent-length: 007\r\n\r\n",
       nullptr},
      {"text beyond ascii in a value", "GET / HTTP/1.1\r\n" + host + "X-Name: caf\xc3\xa9\r\n\r\n", nullptr},
      {"bare line feeds", "GET /relay HTTP/1.1\n" + host + "\n\r\n\r\n", "CR LF"},
      {"bare carriage return", "GET /relay HTTP/1.1\r" + host + "\r\n", "CR LF"},
      {"no empty line", "GET /relay HTTP/1.1\r\n" + host, "empty line"},
      {"too long", "GET /relay HTTP/1.1\r\n" + host + "X: " + std::string(max_head, 'a') + "\r\n\r\n", "longer"},
      {"empty line first", "\r\nGET /relay HTTP/1.1\r\n" + host + "\r\n", "start line is empty"},
      {"two spaces", "GET  /relay HTTP/1.1\r\n" + host + "\r\n", "not three parts"},
      {"trailing space", "GET /relay HTTP/1.1 \r\n" + host + "\r\n", "not three parts"},
      {"no version", "GET /relay\r\n" + host + "\r\n", "not three parts"},
      {"tab as separator", "GET\t/relay HTTP/1.1\r\n" + host + "\r\n", "not three parts"},
      {"method not a token", "G(T /relay HTTP/1.1\r\n" + host + "\r\n", "method"},
      {"absolute form", "GET http://r/relay HTTP/1.1\r\n" + host + "\r\n", "target"},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", "target"},
      {"control character in the target", "GET /re\x01lay HTTP/1.1\r\n" + host + "\r\n", "target"},
      {"http 2", "GET /relay HTTP/2.0\r\n" + host + "\r\n", "HTTP/1.1"},
      {"lower-case version", "GET /relay http/1.1\r\n" + host + "\r\n", "HTTP/1.1"},
      {"no host", "GET /relay HTTP/1.1\r\n\r\n", "no Host"},
      {"two hosts", "GET /relay HTTP/1.1\r\n" + host + host + "\r\n", "more than one Host"},
      {"two hosts in http 1.0", "GET /relay HTTP/1.0\r\n" + host + host + "\r\n", "more than one Host"},
      {"no colon", "GET /relay HTTP/1.1\r\n" + host + "Upgrade tavro-relay/1\r\n\r\n", "no colon"},
      {"empty name", "GET /relay HTTP/1.1\r\n" + host + ": x\r\n\r\n", "not a token"},
      {"space before the colon", "GET /relay HTTP/1.1\r\nHost : r\r\n\r\n", "not a token"},
      {"tab before the colon", "GET /relay HTTP/1.1\r\nHost\t: r\r\n\r\n", "not a token"},
      {"folded line", "GET /relay HTTP/1.1\r\n" + host + "Upgrade:\r\n tavro-relay/1\r\n\r\n", "folded"},
      {"name not a token", "GET /relay HTTP/1.1\r\n" + host + "X(y): 1\r\n\r\n", "not a token"},
      {"control character in a value", "GET /relay HTTP/1.1\r\nHost: r\x01\r\n\r\n", "control character"},
      {"delete in a value", "GET /relay HTTP/1.1\r\nHost: r\x7f\r\n\r\n", "control character"},
      {"empty line inside", "GET /relay HTTP/1.1\r\n\r\n" + host + "\r\n", "no colon"},
      {"negative length", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "Content-Length"},
      {"signed length", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: +1\r\n\r\n", "Content-Length"},
      {"empty length", "PUT /x HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", "Content-Length"},
      {"length list", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 7, 7\r\n\r\n", "Content-Length"},
      {"length with a space inside", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 1 2\r\n\r\n", "Content-Length"},
      {"hex length", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 0x10\r\n\r\n", "Content-Length"},
      {"overlong length", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 1" + std::string(30, '0') + "\r\n\r\n",
       "Content-Length"},
      {"lengths disagree", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 7\r\nContent-Length: 8\r\n\r\n", "disagree"},
      {"chunked", "PUT /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "Transfer-Encoding"},
      {"chunked beside a length",
       "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 3\r\ntransfer-encoding: chunked\r\n\r\n", "Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    auto request = parse_request(c.head);
    if (!c.refusal) {
      EXPECT_TRUE(request) << c.name << ": " << request.error();
      continue;
    }
    ASSERT_FALSE(request) << c.name;
    expect_refusal(c.name, request.error(), c.refusal);
  }
}

TEST(HttpHead, ARequestShowsItsPartsAndFields) {
  std::string head =
      "PUT /lookup/ab HTTP/1.1\r\nHost: r:8443\r\nConnection: keep-alive, Upgrade\r\nContent-Length:  12 \r\n"
      "X-Empty:\r\n\r\n";
  auto request = parse_request(head);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->method, "PUT");
  EXPECT_EQ(request->target, "/lookup/ab");
  EXPECT_EQ(request->version, "HTTP/1.1");
  ASSERT_EQ(request->fields.list.size(), 4u);
  EXPECT_EQ(request->fields.list[2].name, "Content-Length");
  EXPECT_EQ(request->fields.list[2].value, "12");
  EXPECT_EQ(request->fields.content_length, 12u);
  EXPECT_EQ(request->fields.find("HOST"), "r:8443");
  EXPECT_EQ(request->fields.find("x-empty"), "");
  EXPECT_FALSE(request->fields.find("upgrade"));
  EXPECT_TRUE(lists_token(*request->fields.find("connection"), "upgrade"));
  EXPECT_FALSE(lists_token(*request->fields.find("connection"), "close"));

  auto without = parse_request("GET / HTTP/1.1\r\nHost: r\r\n\r\n");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->fields.content_length);
}

TEST(HttpHead, ResponsesAreAcceptedOnlyInTheirStrictForm) {
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", nullptr},
      {"http 1.0", "HTTP/1.0 404 Not Found\r\n\r\n", nullptr},
      {"no reason", "HTTP/1.1 409\r\n\r\n", nullptr},
      {"empty reason", "HTTP/1.1 409 \r\n\r\n", nullptr},
      {"reason of several words", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tavro-relay/1\r\n\r\n", nullptr},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "status line"},
      {"http 2", "HTTP/2 200 OK\r\n\r\n", "status line"},
      {"no space after the version", "HTTP/1.1200 OK\r\n\r\n", "status line"},
      {"two spaces after the version", "HTTP/1.1  200 OK\r\n\r\n", "status code"},
      {"status not a number", "HTTP/1.1 20x OK\r\n\r\n", "status code"},
      {"status too short", "HTTP/1.1 20 OK\r\n\r\n", "status"},
      {"status too long", "HTTP/1.1 2000 OK\r\n\r\n", "status line"},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", "status code"},
      {"control character in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", "control character"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 0\n\r\n\r\n", "CR LF"},
      {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n", "not a token"},
      {"folded line", "HTTP/1.1 200 OK\r\nX: a\r\n\tb\r\n\r\n", "folded"},
      {"lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "disagree"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1;x\r\n\r\n", "Content-Length"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "Transfer-Encoding"},
      {"too long", "HTTP/1.1 200 OK\r\nX: " + std::string(max_head, 'a') + "\r\n\r\n", "longer"},
  };
  for (const auto& c : cases) {
    auto response = parse_response(c.head);
    if (!c.refusal) {
      EXPECT_TRUE(response) << c.name << ": " << response.error();
      continue;
    }
    ASSERT_FALSE(response) << c.name;
    expect_refusal(c.name, response.error(), c.refusal);
  }
}

TEST(HttpHead, AResponseShowsItsStatusAndFields) {
  auto response = parse_response("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->version, "HTTP/1.1");
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->reason, "Service Unavailable");
  EXPECT_EQ(response->fields.content_length, 0u);
  EXPECT_EQ(response->fields.find("connection"), "close");

  auto bare = parse_response("HTTP/1.0 204\r\n\r\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->status, 204);
  EXPECT_EQ(bare->reason, "");
}

TEST(HttpHead, HeadsEndAtTheFirstEmptyLineAndAreBounded) {
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: r\r\n\r\nbody\r\n\r\n"), 27u);
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nHost: r\r\n"));
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\n\n"));

  // The largest head accepted is exactly the bound.
  std::string start = "GET / HTTP/1.1\r\nHost: r\r\nX: ";
  std::string head = start + std::string(max_head - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), max_head);
  EXPECT_TRUE(parse_request(head));
  EXPECT_FALSE(parse_request(start + std::string(max_head - start.size() - 3, 'a') + "\r\n\r\n"));
}

TEST(HttpHead, TokensCompareWithoutCase) {
  EXPECT_TRUE(iequals("Tavro-Relay/1", "tavro-relay/1"));
  EXPECT_FALSE(iequals("upgrade", "upgrades"));
  EXPECT_FALSE(iequals("\xc9", "\xe9"));  // only ASCII letters fold
  EXPECT_TRUE(lists_token(" Upgrade ", "upgrade"));
  EXPECT_TRUE(lists_token("close,UPGRADE", "upgrade"));
  EXPECT_FALSE(lists_token("upgrade-later", "upgrade"));
  EXPECT_FALSE(lists_token("", "upgrade"));
  EXPECT_EQ(reason_phrase(413), "Content Too Large");
  EXPECT_EQ(reason_phrase(418), "Error");
}

}  // namespace
}  // namespace tavro::net::http
