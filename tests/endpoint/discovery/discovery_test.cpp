// Local discovery between two endpoints in network namespaces made by the
// test and joined by a veth pair, so nothing reaches the machine's own
// interfaces; and the DNS message codec it rests on.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "endpoint/discovery/discovery.hpp"
#include "endpoint/dns/message.hpp"
#include "tests/endpoint/support.hpp"

namespace tavro::net::testing {
namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces, one end of a veth pair in each: 10.213.X.1 and 10.213.X.2,
// fd13::1 and fd13::2.
struct NamespacePair {
  std::string a, b, subnet, why_not;

  NamespacePair() {
    std::string tag = std::to_string(getpid() % 100000);
    a = "tavro-a-" + tag;
    b = "tavro-b-" + tag;
    subnet = "10.213." + std::to_string(getpid() % 250) + ".";
    if (!sh("ip netns add " + a) || !sh("ip netns add " + b)) {
      why_not = "cannot create network namespaces here (needs root and iproute2)";
      return;
    }
    bool ok = sh("ip -n " + a + " link add va type veth peer name vb netns " + b) &&
              sh("ip -n " + a + " addr add " + subnet + "1/24 dev va") &&
              sh("ip -n " + b + " addr add " + subnet + "2/24 dev vb") &&
              sh("ip -n " + a + " addr add fd13::1/64 dev va nodad") &&
              sh("ip -n " + b + " addr add fd13::2/64 dev vb nodad") && sh("ip -n " + a + " link set va up") &&
              sh("ip -n " + b + " link set vb up") && sh("ip -n " + a + " link set lo up") &&
              sh("ip -n " + b + " link set lo up");
    if (!ok) why_not = "cannot create a veth pair between the namespaces";
  }
  ~NamespacePair() {
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }
};

// Binds inside namespace `name`: sockets stay in the namespace they were
// made in, whatever thread uses them later.
Endpoint bind_in(const std::string& name, EndpointConfig config) {
  int home = open("/proc/self/ns/net", O_RDONLY);
  int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY);
  if (home < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name);
  auto e = Endpoint::bind(std::move(config));
  setns(home, CLONE_NEWNET);
  close(home);
  close(target);
  if (!e) throw std::runtime_error(e.error().message);
  return std::move(*e);
}

class DiscoveryTest : public EndpointTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DiscoveryTest, ConnectsByIdAloneThroughLocalDiscovery) {
  bool v6 = GetParam();
  NamespacePair net;
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  auto config_a = loopback_config(1);
  config_a.bind_address = asio::ip::make_address(v6 ? "fd13::1" : net.subnet + "1");
  config_a.discovery_service = "tavro-test";
  auto config_b = loopback_config(2);
  config_b.bind_address = asio::ip::make_address(v6 ? "fd13::2" : net.subnet + "2");
  config_b.discovery_service = "tavro-test";
  auto a = bind_in(net.a, config_a);
  auto b = bind_in(net.b, config_b);

  NodeAddress only_id{a.id(), {}, std::nullopt};
  auto [dialled, accepted] = run([&]() -> asio::awaitable<std::pair<NetResult<Connection>, std::optional<Connection>>> {
    auto both = co_await (b.connect(only_id, test_alpn) && a.accept());
    co_return std::pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
  }());
  ASSERT_TRUE(dialled) << dialled.error().message;
  EXPECT_EQ(dialled->remote_id(), a.id());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->remote_id(), b.id());
}

INSTANTIATE_TEST_SUITE_P(Families, DiscoveryTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ipv6" : "ipv4"); });

// A UDP socket bound inside namespace `name`.
int udp_socket_in(const std::string& name, const std::string& address, uint16_t port) {
  int home = open("/proc/self/ns/net", O_RDONLY);
  int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY);
  if (home < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  setns(home, CLONE_NEWNET);
  close(home);
  close(target);
  if (!bound) throw std::runtime_error("cannot bind " + address);
  return fd;
}

// An mDNS answer announcing device `n` of the test service.
std::vector<uint8_t> answer_for(uint32_t n, uint32_t ttl) {
  NodeId id{};
  std::memcpy(id.data(), &n, sizeof n);
  id[31] = 0x5a;
  dns::Message m;
  m.response = true;
  std::string host = "h" + std::to_string(n) + ".local";
  m.records.push_back({base32_id(id) + "._tavro-test._udp.local", 33, true, ttl, dns::Srv{4433, host}});
  m.records.push_back({host, 1, true, ttl, std::array<uint8_t, 4>{10, 1, 2, 3}});
  return dns::encode(m);
}

void send_to(int fd, const std::string& address, const std::vector<uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  (void)sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST(Discovery, KeepsABoundedCacheOfAnswersFromTheLinkForTheirLifetime) {
  NamespacePair net;
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  // A second network on b's side that a's side is not on; a's kernel would
  // drop its packets on the reverse-path check before discovery saw them.
  ASSERT_TRUE(sh("ip -n " + net.b + " addr add 10.214.0.2/24 dev vb") &&
               sh("ip netns exec " + net.a + " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.va.rp_filter=0"));
  auto config = loopback_config(1);
  config.bind_address = asio::ip::make_address(net.subnet + "1");
  config.discovery_service = "tavro-test";
  auto a = bind_in(net.a, config);
  const std::string to = net.subnet + "1";
  int mdns = udp_socket_in(net.b, net.subnet + "2", 5353);
  int other_port = udp_socket_in(net.b, net.subnet + "2", 5454);
  int off_link = udp_socket_in(net.b, "10.214.0.2", 5353);

  // Only answers from port 5353 count; datagrams on one path arrive in order.
  send_to(other_port, to, answer_for(1, 120));
  send_to(mdns, to, answer_for(2, 120));
  ASSERT_TRUE(wait_for([&] { return a.discovered_count() >= 1; }));
  EXPECT_EQ(a.discovered_count(), 1u);

  // Only from a network a is on; and a record is forgotten when its lifetime
  // ends.
  send_to(off_link, to, answer_for(3, 120));
  send_to(mdns, to, answer_for(4, 1));
  ASSERT_TRUE(wait_for([&] { return a.discovered_count() >= 2; }));
  EXPECT_EQ(a.discovered_count(), 2u);
  EXPECT_TRUE(wait_for([&] { return a.discovered_count() == 1; }));

  // A goodbye (lifetime 0) forgets at once.
  send_to(mdns, to, answer_for(5, 120));
  ASSERT_TRUE(wait_for([&] { return a.discovered_count() == 2; }));
  send_to(mdns, to, answer_for(5, 0));
  EXPECT_TRUE(wait_for([&] { return a.discovered_count() == 1; }));

  // Ten thousand made-up devices fill the cache to its bound and no further.
  for (uint32_t n = 100; n < 10'100; ++n) send_to(mdns, to, answer_for(n, 4500));
  EXPECT_TRUE(wait_for([&] { return a.discovered_count() >= 256; }));
  for (uint32_t n = 20'000; n < 20'100; ++n) send_to(mdns, to, answer_for(n, 4500));
  EXPECT_EQ(a.discovered_count(), 256u);
  close(mdns);
  close(other_port);
  close(off_link);
}

TEST_F(EndpointTest, DiscoveryIsOffOnLoopback) {
  // Bound to 127.0.0.1 no multicast is sent, so dialling by id alone fails
  // at once instead of asking the network.
  auto e = bind_or_die(loopback_config(2));
  auto started = std::chrono::steady_clock::now();
  auto result = run(e.connect(NodeAddress{id_of_seed(1), {}, std::nullopt}, test_alpn));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("no address is known"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(DnsMessage, RoundTripsTheRecordsDiscoveryUses) {
  dns::Message m;
  m.response = true;
  m.questions.push_back({"_tavro._udp.local", 12});
  m.records.push_back({"_tavro._udp.local", 12, false, 120, std::string("abc._tavro._udp.local")});
  m.records.push_back({"abc._tavro._udp.local", 33, true, 120, dns::Srv{4433, "abc.local"}});
  m.records.push_back({"abc._tavro._udp.local", 16, true, 120, std::vector<std::string>{"id=00ff"}});
  m.records.push_back({"abc.local", 1, true, 120, std::array<uint8_t, 4>{10, 0, 0, 7}});
  std::array<uint8_t, 16> v6{};
  v6[15] = 1;
  m.records.push_back({"abc.local", 28, true, 0, v6});
  auto back = dns::decode(dns::encode(m));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->response);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "_tavro._udp.local");
  ASSERT_EQ(back->records.size(), 5u);
  EXPECT_EQ(std::get<std::string>(back->records[0].data), "abc._tavro._udp.local");
  EXPECT_EQ(std::get<dns::Srv>(back->records[1].data).port, 4433);
  EXPECT_EQ(std::get<dns::Srv>(back->records[1].data).target, "abc.local");
  EXPECT_TRUE(back->records[1].cache_flush);
  EXPECT_EQ(std::get<std::vector<std::string>>(back->records[2].data), std::vector<std::string>{"id=00ff"});
  EXPECT_EQ((std::get<std::array<uint8_t, 4>>(back->records[3].data)), (std::array<uint8_t, 4>{10, 0, 0, 7}));
  EXPECT_EQ(back->records[4].ttl, 0u);
}

TEST(DnsMessage, FollowsCompressionPointers) {
  // Header, one answer: "a.local" PTR -> "b" + pointer to "local" at offset 14.
  std::vector<uint8_t> bytes = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0,  // name at 12; "local" at 14
                                0, 12, 0, 1, 0, 0, 0, 120, 0, 4,
                                1, 'b', 0xc0, 14};
  auto m = dns::decode(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::string>(m->records.at(0).data), "b.local");
}

struct BadInput {
  const char* name;
  std::vector<uint8_t> bytes;
};

class DnsBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(DnsBadInput, IsRefusedWithoutReadingOutOfBounds) { EXPECT_FALSE(dns::decode(GetParam().bytes)); }

INSTANTIATE_TEST_SUITE_P(
    Table, DnsBadInput,
    ::testing::Values(BadInput{"short_header", {0, 0, 0x84}},
                      BadInput{"missing_question", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
                      BadInput{"label_past_end", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a'}},
                      BadInput{"pointer_loop", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1}},
                      BadInput{"rdata_past_end", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1}},
                      BadInput{"a_record_wrong_size", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 2, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base32Id, IsFiftyTwoLowerCaseCharacters) {
  NodeId id{};
  id.fill(0xff);
  EXPECT_EQ(base32_id(id), std::string(51, '7') + "q");
}

}  // namespace
}  // namespace tavro::net::testing
