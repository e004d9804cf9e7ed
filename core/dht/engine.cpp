#include "core/dht/engine.hpp"

#include <fmt/format.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/lookup/dht_item.hpp"

namespace tavro {
namespace {

using Key = std::array<char, 32>;
using OnAnswer = std::function<void(std::optional<std::vector<std::uint8_t>>, bool)>;
using OnStored = std::function<void(int)>;

Key key_of(const DhtKey& key) {
  Key out;
  std::copy(key.begin(), key.end(), reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

std::optional<std::vector<std::uint8_t>> value_in(const lt::entry& item) {
  if (item.type() != lt::entry::string_t) return std::nullopt;
  const auto& text = item.string();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

}  // namespace

struct DhtEngine {
  lt::session session;
  std::mutex lock;  // the callers waiting
  std::multimap<Key, OnAnswer> gets;
  std::multimap<Key, OnStored> puts;
  std::atomic<bool> stopping{false};
  std::atomic<int> nodes{0};
  std::thread alerts;

  explicit DhtEngine(lt::session_params params) : session(std::move(params)) {}

  ~DhtEngine() {
    stopping = true;
    if (alerts.joinable()) alerts.join();
  }

  void handle(lt::alert* alert) {
    if (auto* item = lt::alert_cast<lt::dht_mutable_item_alert>(alert)) {
      if (item->salt != dht_record_salt) return;
      auto value = value_in(item->item);
      std::vector<OnAnswer> answer;
      {
        std::lock_guard guard(lock);
        auto [first, last] = gets.equal_range(item->key);
        for (auto it = first; it != last; ++it) answer.push_back(it->second);
        if (item->authoritative) gets.erase(first, last);
      }
      if (value || item->authoritative)
        for (auto& call : answer) call(value, item->authoritative);
    } else if (auto* put = lt::alert_cast<lt::dht_put_alert>(alert)) {
      if (put->salt != dht_record_salt) return;
      std::vector<OnStored> done;
      {
        std::lock_guard guard(lock);
        auto [first, last] = puts.equal_range(put->public_key);
        for (auto it = first; it != last; ++it) done.push_back(it->second);
        puts.erase(first, last);
      }
      for (auto& call : done) call(put->num_success);
    } else if (auto* stats = lt::alert_cast<lt::dht_stats_alert>(alert)) {
      int count = 0;
      for (const auto& bucket : stats->routing_table) count += bucket.num_nodes;
      nodes = count;
    }
  }

  void pump() {
    auto last_stats = std::chrono::steady_clock::now() - std::chrono::seconds{1};
    std::vector<lt::alert*> popped;
    while (!stopping) {
      if (std::chrono::steady_clock::now() - last_stats >= std::chrono::milliseconds{500}) {
        session.post_dht_stats();
        last_stats = std::chrono::steady_clock::now();
      }
      session.wait_for_alert(std::chrono::milliseconds{100});
      session.pop_alerts(&popped);
      for (auto* alert : popped) handle(alert);
    }
  }
};

Result<std::shared_ptr<DhtEngine>> start_dht_engine(const DhtOptions& options) {
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, true);
  // Only the DHT: nothing that announces this device on the LAN or asks the
  // router for ports.
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_str(lt::settings_pack::listen_interfaces, options.listen);
  // Also when empty: libtorrent's own default would reach out to its
  // routers. libtorrent never keeps a router in its routing table; in a
  // private DHT the nodes named are ordinary nodes, added below.
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, options.private_network ? "" : joined(options.bootstrap));
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::dht | lt::alert_category::dht_operation);
  if (options.private_network) {
    pack.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
    pack.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
    pack.set_bool(lt::settings_pack::dht_prefer_verified_node_ids, false);
    pack.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
    // A node of the public DHT answers with at most 8 kB/s, and bans an
    // address that sends it more than 5 packets a second; the requests it
    // drops then hold their askers' searches for 15 s. A private DHT of a few
    // nodes, often all on one address, asks each other for every record.
    pack.set_int(lt::settings_pack::dht_upload_rate_limit, 1 << 20);
    pack.set_int(lt::settings_pack::dht_block_ratelimit, 100000);
  }
  try {
    auto engine = std::make_shared<DhtEngine>(lt::session_params(std::move(pack)));
    engine->alerts = std::thread([raw = engine.get()] { raw->pump(); });
    if (options.private_network) {
      for (const auto& node : options.bootstrap) {
        auto colon = node.rfind(':');
        if (colon == std::string::npos) continue;
        std::string host = node.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        engine->session.add_dht_node({host, std::stoi(node.substr(colon + 1))});
      }
    }
    return engine;
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot start the DHT node: {}", e.what()));
  }
}

void dht_engine_get(DhtEngine& engine, const DhtKey& key, OnAnswer on_answer) {
  {
    std::lock_guard guard(engine.lock);
    engine.gets.emplace(key_of(key), std::move(on_answer));
  }
  engine.session.dht_get_item(key_of(key), std::string(dht_record_salt));
}

void dht_engine_put(DhtEngine& engine, const DhtKey& key, std::vector<std::uint8_t> value, std::int64_t seq,
                    const std::array<std::uint8_t, 64>& signature, OnStored on_done) {
  {
    std::lock_guard guard(engine.lock);
    engine.puts.emplace(key_of(key), std::move(on_done));
  }
  // Called on libtorrent's thread once the nodes to store at are found:
  // everything it needs is ready.
  std::string text(value.begin(), value.end());
  engine.session.dht_put_item(
      key_of(key),
      [text = std::move(text), seq, signature](lt::entry& item, std::array<char, 64>& sig, std::int64_t& item_seq,
                                               const std::string&) {
        item = lt::entry(text);
        std::copy(signature.begin(), signature.end(), reinterpret_cast<std::uint8_t*>(sig.data()));
        item_seq = seq;
      },
      std::string(dht_record_salt));
}

int dht_engine_nodes(const DhtEngine& engine) { return engine.nodes; }

std::optional<std::uint16_t> dht_engine_port(const DhtEngine& engine) {
  auto port = engine.session.listen_port();
  if (port == 0) return std::nullopt;
  return port;
}

}  // namespace tavro
