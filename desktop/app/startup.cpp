#include "desktop/app/startup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/environment.hpp"
#include "core/base/path_text.hpp"
#include "core/content/content.hpp"
#include "core/lookup/record_over_dns.hpp"
#include "core/pairing/pairing.hpp"
#include "core/peers/device_name.hpp"
#include "desktop/app/dht_setup.hpp"
#include "desktop/app/event_pump.hpp"
#include "desktop/app/file_transfers.hpp"
#include "desktop/app/heap_trim.hpp"
#include "desktop/app/open_item.hpp"
#include "desktop/app/outbox_delivery.hpp"
#include "desktop/app/port_setting.hpp"
#include "desktop/app/presence_watch.hpp"
#include "desktop/app/quiet_socket.hpp"
#include "desktop/app/receive_folder.hpp"
#include "desktop/app/relay_settings.hpp"
#include "desktop/control/instance_paths.hpp"
#include "desktop/integration/desktop_entry.hpp"
#include "desktop/os/host_name.hpp"
#include "desktop/os/known_folders.hpp"
#include "desktop/os/send_to.hpp"

namespace tavro {
namespace {

Result<std::shared_ptr<App>> setup_steps(asio::any_io_executor executor, SetupOptions& options, ShellOps ops,
                                         AutostartOps autostart) {
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  if (ec) return std::unexpected(os_error("could not create " + utf8_from_path(options.data_dir), ec.value()));
  // The key, the paired devices and received clipboard text (often a
  // password) live here: the owner's alone, also when an earlier version
  // made the folder readable to others.
  std::filesystem::permissions(options.data_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) spdlog::warn("could not make {} private: {}", utf8_from_path(options.data_dir), ec.message());

  auto key = load_or_create_key(options.data_dir, options.open_credential);
  if (!key) return std::unexpected(key.error());
  auto peers = PeerStore::load(options.data_dir / "peers.json");
  if (!peers) return std::unexpected(peers.error());
  auto inbox = Inbox::load(options.data_dir / "inbox.json");

  // Losing this file costs only the replay guard, never the start.
  auto seen_records = SeenRecords::load(options.data_dir / "record_seqs.json");
  if (!seen_records) spdlog::warn("{}; starting without it", seen_records.error().text());

  NodeConfig config;
  config.secret_key = key->seed;
  config.seen_records =
      seen_records ? *seen_records : std::make_shared<SeenRecords>(options.data_dir / "record_seqs.json");
  config.device = normalized(DeviceInfo{options.device_name, options.kind});
  config.peers = *peers;
  config.receive_folder = options.receive_folder;
  auto keep_archives = std::make_shared<std::atomic<bool>>(options.keep_archives);
  config.keep_folder_archives = keep_archives;
  config.port = options.port;
  // Bound to one address, the program still finds and is found by devices
  // on that address's network (not on loopback: the endpoint keeps
  // discovery off there).
  config.bind_address = options.bind_address;
  auto relays = read_relay_settings(options.relays_env, options.data_dir);
  // A bad entry costs that relay only, never the start.
  for (const auto& error : relays.errors) spdlog::error("relay list: {}", error);
  config.relays = std::move(relays.urls);
  config.relay_ca_file = options.relay_ca_file;
  auto lookup = read_lookup_settings(options.lookup_env, options.data_dir);
  for (const auto& error : lookup.errors) spdlog::error("lookup service list: {}", error);
  config.lookup_services = std::move(lookup.urls);
  for (auto& server : lookup.dns) config.lookup_sources.push_back(dns_lookup_source(executor, std::move(server)));
  config.lookup_private_addresses = options.lookup_private_addresses;
  for (const auto& error : options.dht.errors) spdlog::error("DHT settings: {}", error);
  add_dht(config, executor, options.dht, options.bind_address);
  auto node = Node::start(executor, std::move(config));
  if (!node) return std::unexpected(node.error());

  auto app = std::make_shared<App>();
  app->state = std::make_shared<ShellState>(*node, std::move(inbox), options.clipboard_sync_on);
  app->state->keep_archives = std::move(keep_archives);
  app->ops = std::move(ops);
  app->autostart = std::move(autostart);
  app->pending_secrets = install_pairing(*node);
  app->comparisons = std::make_shared<Comparisons>();
  install_comparison(*node, app->comparisons);
  // What arrived lately is remembered on disk, so that a sender that never
  // heard the answer, and sends again after a crash of ours, gets no second copy.
  install_content_receiver(*node, options.data_dir / "received-texts.json");
  app->send_files = install_file_transfers(*node, options.data_dir / "received-files.json");
  (*node)->serve();

  spawn_event_pump(app, (*node)->subscribe());
  app->state->outbox = std::make_shared<OutboxState>(options.data_dir / "outbox.json");
  spawn_outbox_delivery(app, app->state->outbox);
  spawn_quiet_socket_watch(app, options.quiet_socket_after);
  spawn_heap_trimmer(app);
  spawn_presence_watch(app);

  if (options.program) {
    if (auto added = os::add_send_to_entry(*options.program); !added)
      spdlog::warn("could not add Send to shortcut: {}", added.error().text());
  }

  auto files = filter_launch_files(options.argv, options.working_dir);
  bool show = !files.empty();
  app->launch_files.set(std::move(files));
  if (show && app->ops.show_main_window) app->ops.show_main_window();
  bool asked_to_show = std::find(options.argv.begin(), options.argv.end(), "--show") != options.argv.end();
  if (asked_to_show && !options.headless_env && app->ops.show_main_window_unfocused)
    app->ops.show_main_window_unfocused();
  // A click on a packaged toast while the program was not running starts it
  // with the item to open; the inbox was kept, so the item is still known.
  if (auto id = open_item_id(options.argv); id && !id->empty())
    open_inbox_item(app->state->inbox, app->ops.open_with_shell, *id);
  return app;
}

}  // namespace

Result<SetupOptions> options_from_environment(std::vector<std::string> argv) {
  SetupOptions options;
  auto data_dir = resolve_data_directory();
  if (!data_dir) return std::unexpected(data_dir.error());
  options.data_dir = *data_dir;
  options.receive_folder = resolve_receive_folder(*data_dir);
  options.argv = std::move(argv);
  std::error_code ec;
  options.working_dir = std::filesystem::current_path(ec);
  if (const char* bind = std::getenv("TAVRO_BIND"); bind != nullptr && *bind != '\0') {
    asio::error_code bad;
    auto address = asio::ip::make_address(bind, bad);
    if (bad) return fail(std::string("TAVRO_BIND is not an IP address: ") + bind);
    options.bind_address = address;
  }
  auto port = read_port_setting(environment_text("TAVRO_PORT"), options.data_dir);
  if (!port) return std::unexpected(port.error());
  options.port = *port;
  if (const char* keep = std::getenv("TAVRO_KEEP_ARCHIVES"); keep != nullptr)
    options.keep_archives = std::string_view(keep) == "1";
  if (const char* relays = std::getenv("TAVRO_RELAYS"); relays != nullptr) options.relays_env = relays;
  if (auto ca = environment_text("TAVRO_RELAY_CA")) options.relay_ca_file = *ca;
  if (const char* lookup = std::getenv("TAVRO_LOOKUP"); lookup != nullptr) options.lookup_env = lookup;
  if (const char* all = std::getenv("TAVRO_LOOKUP_PRIVATE"); all != nullptr)
    options.lookup_private_addresses = std::string_view(all) == "1";
  DhtEnvironment dht;
  if (const char* on = std::getenv("TAVRO_DHT"); on != nullptr) dht.dht = on;
  if (const char* nodes = std::getenv("TAVRO_DHT_BOOTSTRAP"); nodes != nullptr) dht.bootstrap = nodes;
  if (const char* lab = std::getenv("TAVRO_DHT_PRIVATE"); lab != nullptr) dht.private_network = lab;
  options.dht = read_dht_settings(dht, options.data_dir);
  options.headless_env = std::getenv("TAVRO_HEADLESS") != nullptr;
  options.device_name = device_name();
  options.kind = os::device_kind();
  // A data directory of its own (a second device on this machine, a test)
  // keeps its own key file: the credential store holds one key per user.
  if (data_directory_overridden()) {
    options.open_credential = [](const std::string&, const std::string&) -> Result<os::CredentialEntry> {
      return fail("the credential store is not used with TAVRO_DATA_DIR");
    };
  } else {
    options.open_credential = os::open_credential;
  }
  options.program = os::running_program();
  if (options.program && in_build_folder(*options.program)) options.program.reset();
  return options;
}

Result<std::shared_ptr<App>> setup_app(asio::any_io_executor executor, SetupOptions options, ShellOps ops,
                                       AutostartOps autostart) {
  // setup_steps takes the options by reference, so this function's own copy must live until it
  // returns. Wrapping the error here gives every failed step the same prefix.
  auto app = setup_steps(std::move(executor), options, std::move(ops), std::move(autostart));
  if (!app) return std::unexpected(app.error().wrapped("Failed to setup app"));
  return app;
}

}  // namespace tavro
