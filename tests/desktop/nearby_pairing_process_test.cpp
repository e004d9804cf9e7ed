// Pairing two computers on one network by picking one and comparing six
// digits, with no code typed: two programs in network namespaces made by
// the test and joined by a veth pair, driven by tavro-cli.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/desktop/process_fixture.hpp"

namespace tavro::test {
namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct NearbyPairingTest : AppProcessTest {
  std::string ns_a, ns_b, subnet, why_not;

  NearbyPairingTest() {
    const std::string tag = std::to_string(getpid() % 100000);
    ns_a = "tavro-na-" + tag;
    ns_b = "tavro-nb-" + tag;
    subnet = "10.214." + std::to_string(getpid() % 250) + ".";
    if (!sh("ip netns add " + ns_a) || !sh("ip netns add " + ns_b)) {
      why_not = "cannot create network namespaces here (needs root and iproute2)";
      return;
    }
    const bool ok = sh("ip -n " + ns_a + " link add va type veth peer name vb netns " + ns_b) &&
                    sh("ip -n " + ns_a + " addr add " + subnet + "1/24 dev va") &&
                    sh("ip -n " + ns_b + " addr add " + subnet + "2/24 dev vb") &&
                    sh("ip -n " + ns_a + " link set va up") && sh("ip -n " + ns_b + " link set vb up") &&
                    sh("ip -n " + ns_a + " link set lo up") && sh("ip -n " + ns_b + " link set lo up");
    if (!ok) why_not = "cannot create a veth pair between the namespaces";
  }
  ~NearbyPairingTest() override {
    sh("ip netns del " + ns_a);
    sh("ip netns del " + ns_b);
  }

  void start_in(const std::string& device, const std::string& ns, const std::string& address) {
    extra_env[device]["TAVRO_BIND"] = address;
    spawn(device, {TAVRO_PROGRAM, "--headless"}, {"/usr/sbin/ip", "netns", "exec", ns});
  }

  // tavro-cli with its standard input read from a file holding `answers`.
  Process& cli_answering(const std::string& device, std::vector<std::string> args, const std::string& answers) {
    const auto file = root.path / ("answers-" + std::to_string(outputs));
    std::ofstream(file) << answers;
    return cli(device, std::move(args), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"" + file.string() + "\""});
  }

  static std::string digits_in(const std::string& text) {
    static const std::regex asked(" shows (\\d{3} \\d{3})\\? ");
    std::smatch match;
    return std::regex_search(text, match, asked) ? match[1].str() : "";
  }
};

TEST_F(NearbyPairingTest, TwoComputersPairByPickingAndComparingDigits) {
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  start_in("a", ns_a, subnet + "1");
  start_in("b", ns_b, subnet + "2");
  ASSERT_TRUE(ready("a") && ready("b"));
  // Nothing offers yet.
  EXPECT_EQ(cli_done("b", {"nearby"}).stdout_text(), "");

  // a waits with its code, and so offers to compare; its user says yes
  // both times it is asked.
  auto& code = cli_answering("a", {"code"}, "y\ny\n");
  ASSERT_TRUE(wait_for([&] { return contains(cli_done("b", {"nearby"}).stdout_text(), "  linux  "); }, 30s));
  const std::string listed = cli_done("b", {"nearby"}).stdout_text();
  const std::string a_id = listed.substr(0, 64);

  // b's user says the digits differ: nobody pairs.
  auto& refused = cli_answering("b", {"pair", "--nearby", a_id}, "n\n");
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_TRUE(contains(refused.stderr_text(), "pairing was not confirmed")) << refused.stderr_text();
  ASSERT_TRUE(wait_for([&] { return contains(code.stdout_text(), "Pairing by comparing digits failed"); }))
      << code.stdout_text();
  EXPECT_EQ(cli_done("a", {"peers"}).stdout_text(), "");
  EXPECT_EQ(cli_done("b", {"peers"}).stdout_text(), "");

  // Both say yes: both store each other, having shown the same digits.
  auto& paired = cli_answering("b", {"pair", "--nearby", a_id}, "y\n");
  ASSERT_EQ(paired.wait(), 0) << paired.stderr_text() << paired.stdout_text();
  EXPECT_TRUE(contains(paired.stdout_text(), "Paired with ")) << paired.stdout_text();
  ASSERT_EQ(code.wait(), 0) << code.stderr_text();
  EXPECT_TRUE(contains(code.stdout_text(), "Paired with ")) << code.stdout_text();
  const std::string on_b = digits_in(paired.stdout_text());
  EXPECT_FALSE(on_b.empty()) << paired.stdout_text();
  EXPECT_TRUE(contains(code.stdout_text(), " shows " + on_b + "? ")) << code.stdout_text();
  EXPECT_TRUE(contains(cli_done("a", {"peers"}).stdout_text(), "  linux  "));
  EXPECT_TRUE(contains(cli_done("b", {"peers"}).stdout_text(), a_id + "  linux  "));
  // Its code's view closed, a no longer offers.
  ASSERT_TRUE(wait_for([&] { return cli_done("b", {"nearby"}).stdout_text().empty(); }, 30s));
}

}  // namespace
}  // namespace tavro::test
