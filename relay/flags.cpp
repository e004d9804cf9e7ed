#include "relay/flags.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/lookup/record_dns_name.hpp"

namespace tavro::relay {
namespace {

// from_chars takes no leading space or plus sign, and the end check demands that the whole text
// was used: "16k" stops at the k and fails, as do an empty text and a value too large for 64 bits.
std::expected<uint64_t, std::string> number(std::string_view flag, std::string_view text, uint64_t min) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min) {
    return std::unexpected(fmt::format("{} needs a whole number of at least {}, not \"{}\"", flag, min, text));
  }
  return value;
}

}  // namespace

std::expected<HostPort, std::string> parse_host_port(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("\"{}\" is not HOST:PORT", text)); };
  // The last colon splits host from port, because a bracketed IPv6 host has colons of its own:
  // "[V6]:443" gives "[V6]" and "443".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  auto host = text.substr(0, colon);
  if (host.front() == '[') {
    // Fewer than three characters means nothing stands between the brackets. The brackets are then
    // cut off, so the stored host is the bare address.
    if (host.size() < 3 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An unbracketed host with a colon is turned down, since its last group could not be told from
    // a port.
    return bad();
  }
  auto port_text = text.substr(colon + 1);
  // Wider than the stored port, so the range check sees 70000 as it is; the cast alone would make
  // it 4464. Port 0 passes.
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return bad();
  return HostPort{std::string(host), static_cast<uint16_t>(port)};
}

std::expected<Command, std::string> parse_flags(const std::vector<std::string>& args) {
  Command command;
  auto& c = command.config;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help") {
      command.help = true;
      continue;
    }
    if (flag == "--version") {
      command.version = true;
      continue;
    }
    if (flag == "--plain") {
      c.plain = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
    const std::string& value = args[++i];
    auto set_number = [&](auto& field, uint64_t min) -> std::expected<void, std::string> {
      auto n = number(flag, value, min);
      if (!n) return std::unexpected(n.error());
      field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
      return {};
    };
    auto set_seconds = [&](std::chrono::milliseconds& field) -> std::expected<void, std::string> {
      auto n = number(flag, value, 1);
      if (!n) return std::unexpected(n.error());
      if (*n > 86'400) return std::unexpected(fmt::format("{} is at most 86400 seconds", flag));
      field = std::chrono::seconds(*n);
      return {};
    };
    std::expected<void, std::string> done;
    if (flag == "--listen" || flag == "--metrics") {
      auto hp = parse_host_port(value);
      if (!hp) return std::unexpected(fmt::format("{}: {}", flag, hp.error()));
      if (flag == "--listen") {
        c.listen = *hp;
      } else {
        c.metrics = *hp;
      }
    } else if (flag == "--cert") {
      c.cert = value;
    } else if (flag == "--key") {
      c.key = value;
    } else if (flag == "--name") {
      c.name = value;
    } else if (flag == "--allow") {
      c.allow = value;
    } else if (flag == "--trusted-proxy") {
      auto network = parse_network(value);
      if (!network)
        return std::unexpected(fmt::format("--trusted-proxy: \"{}\" is not ADDRESS or ADDRESS/BITS", value));
      c.trusted_proxies.push_back(*network);
    } else if (flag == "--queue-total") {
      done = set_number(c.limits.total_queue_bytes, 1024 * 1024);
    } else if (flag == "--max-unproven") {
      done = set_number(c.limits.max_unproven, 1);
    } else if (flag == "--max-unproven-per-address") {
      done = set_number(c.limits.max_unproven_per_address, 1);
    } else if (flag == "--accept-rate") {
      done = set_number(c.limits.accept_rate, 1);
    } else if (flag == "--accept-burst") {
      done = set_number(c.limits.accept_burst, 1);
    } else if (flag == "--rate") {
      done = set_number(c.limits.rate, 1024);
    } else if (flag == "--burst") {
      done = set_number(c.limits.burst, 65'536);
    } else if (flag == "--queue") {
      done = set_number(c.limits.queue_bytes, 65'536);
    } else if (flag == "--max-clients") {
      done = set_number(c.limits.max_clients, 1);
    } else if (flag == "--max-per-address") {
      done = set_number(c.limits.max_per_address, 1);
    } else if (flag == "--handshake-timeout") {
      done = set_seconds(c.limits.handshake_timeout);
    } else if (flag == "--idle-timeout") {
      done = set_seconds(c.limits.idle_timeout);
    } else if (flag == "--dns" || flag == "--zone" || flag.starts_with("--dns-")) {
      if (!c.lookup) c.lookup.emplace();
      if (!c.lookup->dns) c.lookup->dns.emplace();
      auto& dns = *c.lookup->dns;
      if (flag == "--dns") {
        auto hp = parse_host_port(value);
        if (!hp) return std::unexpected(fmt::format("{}: {}", flag, hp.error()));
        dns.listen = *hp;
      } else if (flag == "--zone") {
        auto zone = normalize_dns_zone(value);
        if (!zone) return std::unexpected(fmt::format("--zone: \"{}\" is not a DNS zone name that has room for record names", value));
        dns.zone = *zone;
      } else if (flag == "--dns-rate") {
        done = set_number(dns.rate, 1);
      } else if (flag == "--dns-burst") {
        done = set_number(dns.burst, 1);
      } else {
        return std::unexpected(fmt::format("unknown flag {}", flag));
      }
    } else if (flag == "--lookup") {
      if (!c.lookup) c.lookup.emplace();
      c.lookup->store = value;
    } else if (flag.starts_with("--lookup-")) {
      if (!c.lookup) c.lookup.emplace();
      if (flag == "--lookup-rate") {
        done = set_number(c.lookup->rate, 1);
      } else if (flag == "--lookup-burst") {
        done = set_number(c.lookup->burst, 1);
      } else if (flag == "--lookup-max-records") {
        done = set_number(c.lookup->max_records, 1);
      } else if (flag == "--lookup-new-keys") {
        done = set_number(c.lookup->new_keys_per_day, 1);
      } else {
        return std::unexpected(fmt::format("unknown flag {}", flag));
      }
    } else {
      return std::unexpected(fmt::format("unknown flag {}", flag));
    }
    if (!done) return std::unexpected(done.error());
  }
  if (command.help || command.version) return command;
  if (!c.plain && (c.cert.empty() || c.key.empty())) {
    return std::unexpected("--cert and --key are needed (or --plain behind a TLS-terminating proxy)");
  }
  if (c.lookup && c.lookup->store.empty()) {
    return std::unexpected(c.lookup->dns ? "--dns and --zone need --lookup FILE" : "--lookup-* options need --lookup FILE");
  }
  if (c.lookup && c.lookup->dns) {
    if (c.lookup->dns->listen.host.empty()) return std::unexpected("--zone needs --dns HOST:PORT");
    if (c.lookup->dns->zone.empty()) return std::unexpected("--dns needs --zone ZONE");
  }
  if (c.plain && c.name.empty()) return std::unexpected("--plain needs --name, the host name clients dial");
  if (!c.plain && !c.trusted_proxies.empty()) return std::unexpected("--trusted-proxy needs --plain");
  return command;
}

std::string usage() {
  return "Usage: tavro-relay --cert FILE --key FILE [options]\n"
         "Forwards Tavro devices' encrypted packets between them, addressed by their keys.\n\n"
         "  --listen HOST:PORT       where clients connect (default 0.0.0.0:443); binding requests are\n"
         "                           answered on UDP at the same address and port\n"
         "  --cert FILE, --key FILE  the TLS certificate chain and its private key (PEM)\n"
         "  --name NAME              the host name clients dial (default: the certificate's first DNS name)\n"
         "  --plain                  speak plain HTTP, for a TLS-terminating proxy in front (needs --name)\n"
         "  --trusted-proxy NET      with --plain: connections from NET (ADDRESS or ADDRESS/BITS, repeatable)\n"
         "                           name the client in a PROXY v2 header or X-Forwarded-For\n"
         "  --metrics HOST:PORT      serve Prometheus metrics at /metrics there\n"
         "  --allow FILE             only these keys (64 hex digits a line) may connect\n"
         "  --rate BYTES             bytes per second one client may send (default 16777216)\n"
         "  --burst BYTES            bytes a client may send at once after a pause (default 2097152)\n"
         "  --queue BYTES            bytes held for one slow client before dropping (default 1048576)\n"
         "  --queue-total BYTES      bytes held for all clients together (default 268435456)\n"
         "  --max-clients N          clients with a proven key at most (default 10000)\n"
         "  --max-per-address N      such clients from one address (IPv6: one /64) at most (default 32)\n"
         "  --max-unproven N         connections still proving a key at most (default 1024)\n"
         "  --max-unproven-per-address N  such connections from one address (IPv6: one /64) (default 16)\n"
         "  --accept-rate N          new connections per second from one address (IPv6: one /56) (default 20)\n"
         "  --accept-burst N         new connections at once from one address (default 64)\n"
         "  --handshake-timeout S    seconds to prove a key after connecting (default 5)\n"
         "  --idle-timeout S         seconds a silent client is kept (default 90)\n"
         "  --lookup FILE            also serve the address lookup service, records kept in FILE (SQLite)\n"
         "  --lookup-rate N          lookup requests per second one address may make (default 2)\n"
         "  --lookup-burst N         lookup requests one address may make at once (default 20)\n"
         "  --lookup-max-records N   records kept at most (default 1000000)\n"
         "  --lookup-new-keys N      keys not yet stored one address (IPv6: one /56) may publish a day (default 20)\n"
         "  --dns HOST:PORT          also answer DNS (UDP and TCP) for the records, authoritative for --zone\n"
         "  --zone ZONE              the zone delegated to this server: records are TXT at _tavro.<key>.ZONE\n"
         "  --dns-rate N             DNS queries per second one address may make (default 20)\n"
         "  --dns-burst N            DNS queries one address may make at once (default 100)\n"
         "Logging: TAVRO_LOG (for example \"debug\"); default \"info\".\n";
}

}  // namespace tavro::relay
