// Bad input from another process: tavro-cli probe sends malformed frames to a
// running node, which answers each as the protocol says and keeps serving.

#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

#include <cstdio>

#include "core/protocol/address_text.hpp"
#include "core/content/content.hpp"
#include "core/pairing/pairing.hpp"
#include "tests/support/node_fixture.hpp"

namespace tavro {
namespace {

using test::run_command;

using test::NodeTest;

std::string target_of(const Node& node) {
  for (const auto& t : node.address().addrs)
    if (auto* ip = std::get_if<TransportAddress::Ip>(&t.value))
      return node.id().to_string() + "@" + format_socket_address(ip->addr);
  return {};
}

TEST_F(NodeTest, MalformedFramesFromAnotherProcessGetTheirAnswers) {
  auto& a = make_node("A");
  auto& b = make_node("B");
  auto code = run(make_code(a.node, a.pending_secrets)).value();
  ASSERT_TRUE(run(pair(b.node, code.code)));

  const std::string target = target_of(*a.node);
  ASSERT_FALSE(target.empty());
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"request variant 6", "0000000106", "000000020407"},
      {"frame over the limit", "00200001", "000000020407"},
      {"frame cut short", "00000009010003", "000000020407"},
      {"invalid UTF-8",
       "0000000501000"
       "2c328",
       "000000020407"},
      {"offer ending in 2", "0000004702" + std::string(32, '0') + "00" + "00" + std::string(64, '0') + "02",
       "000000020407"},
      {"unpaired content", "00000006010103616263", "000000020400"},
      {"unknown pairing secret", "0000004400" + std::string(64, '1') + "0001" + a.id().to_string() + "00",
       "000000020401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    for (char ch : c.sent)
      if (ch != ' ') sent += ch;
    const std::string out =
        run_command(std::string(TAVRO_CLI) + " probe " + target + " " + sent + " --timeout 20 2>/dev/null").out;
    EXPECT_EQ(out, c.answer + "\nfinished\n");
  }
  // Still serving its paired peer.
  auto sent = run(send_text(b.node, a.id().to_string(), "still here", false));
  EXPECT_TRUE(sent) << sent.error().text();

  // A pairing code is a target too.
  const std::string by_code =
      run_command(std::string(TAVRO_CLI) + " probe " + code.code + " 0000000106 2>/dev/null").out;
  EXPECT_EQ(by_code, "000000020407\nfinished\n");
}

TEST(Probe, TargetCutInsideAUtf8SequenceIsAClearError) {
  // The bytes E2 85 start a three-byte sequence and end there.
  const auto out = run_command(std::string(TAVRO_CLI) + " probe \"$(printf '\\342\\205')\" 0000000106 2>&1");
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.out, "tavro-cli: TARGET is not valid UTF-8\n");
}

}  // namespace
}  // namespace tavro
