#pragma once

// Start-up: everything the program sets up before it serves commands.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/dht_settings.hpp"
#include "desktop/app/identity.hpp"
#include "desktop/app/shell_state.hpp"

namespace tavro {

struct SetupOptions {
  std::filesystem::path data_dir;
  std::filesystem::path receive_folder;
  std::vector<std::string> argv;  // with the program as the first element
  std::filesystem::path working_dir;
  // TAVRO_BIND: the one address to bind to; also keeps local discovery off.
  std::optional<asio::ip::address> bind_address;
  // TAVRO_PORT, else the data folder's "port" file (port_setting.hpp): the
  // UDP port to listen on (0: any free one), so a firewall rule can name it
  // and a device keeps its address across restarts where nothing else tells
  // peers of a new one (no local discovery, no relay).
  std::uint16_t port = 0;
  // How long after start the log warns when devices are paired and nothing
  // has arrived on the UDP socket (quiet_socket.hpp).
  std::chrono::seconds quiet_socket_after{120};
  // TAVRO_KEEP_ARCHIVES=1: received folders stay the ZIP archives they
  // travel as, until the page's switch says otherwise.
  bool keep_archives = false;
  // TAVRO_RELAYS when set (else the data folder's "relays" file is read),
  // and TAVRO_RELAY_CA.
  std::optional<std::string> relays_env;
  std::string relay_ca_file;
  // TAVRO_LOOKUP when set (else the data folder's "lookup" file is read):
  // the address lookup services and DNS servers; TAVRO_LOOKUP_PRIVATE=1 also publishes
  // direct addresses that are not public.
  std::optional<std::string> lookup_env;
  bool lookup_private_addresses = false;
  // TAVRO_DHT, TAVRO_DHT_BOOTSTRAP, TAVRO_DHT_PRIVATE and the data folder's
  // "dht" file; off unless read from the environment.
  DhtSettings dht;
  bool headless_env = false;  // TAVRO_HEADLESS set, whatever its value
  bool clipboard_sync_on = true;
  DeviceKind kind = DeviceKind::Linux;
  std::string device_name;
  OpenCredential open_credential;
  // The program on the control socket stopped answering: replace its socket.
  bool take_over_control_socket = false;
  // Where the "Send to" entry points; none skips it.
  std::optional<std::filesystem::path> program;
  // The program runs without a window (tavro --headless, or no display).
  bool windowless = false;
};

// The environment's settings: data directory (TAVRO_DATA_DIR), receive
// folder, TAVRO_BIND, TAVRO_RELAYS, TAVRO_RELAY_CA, TAVRO_LOOKUP,
// TAVRO_LOOKUP_PRIVATE, the DHT's settings, TAVRO_HEADLESS, the
// device name and the program.
// Fails when the data directory cannot be named or TAVRO_BIND is not an IP
// address.
Result<SetupOptions> options_from_environment(std::vector<std::string> argv);

// Creates the data directory, loads the key, the peers and the inbox, starts
// the node on `executor`, builds the shared state, starts the event pump,
// refreshes the "Send to" entry and takes the launch files (showing the
// window when there are some, or on "--show" unless TAVRO_HEADLESS is set).
// Fails with "Failed to setup app: " and the first error.
Result<std::shared_ptr<App>> setup_app(asio::any_io_executor executor, SetupOptions options, ShellOps ops,
                                       AutostartOps autostart);

}  // namespace tavro
