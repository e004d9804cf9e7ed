#include "cli/command_table.hpp"

#include <algorithm>
#include <array>

namespace tavro::cli {
namespace {

int run_probe(const Target&, const Args& args) { return run_probe_command(args); }

constexpr std::array<Term, 0> none{};

constexpr Term json_option{"--json", "print JSON, one object per line, instead of text"};

constexpr std::array peers_options{json_option};
constexpr std::array peers_keys{
    Term{"id", "the device's id, 64 lower-case hex digits"},
    Term{"name", "the name it gives itself"},
    Term{"kind", "\"iphone\", \"ipad\", \"mac\", \"windows\", \"linux\" or \"other\""},
    Term{"path", "how it is reached now: \"direct\", \"relayed\" or \"none\""},
    Term{"rttMs", "the round trip in milliseconds, a number with one decimal, or null when not connected"},
    Term{"present",
         "whether the program counts the device as there now (the window's dot): connected, or heard "
         "from or announced within the last minute"},
};

constexpr std::array send_options{
    json_option,
    Term{"--queue",
         "keep the files in the outbox and return at once; the program sends them whenever the device "
         "can be reached"},
};
constexpr std::array send_keys{
    Term{"type",
         "\"started\", \"progress\", \"ended\" (one of each per path, progress any number of times), or "
         "\"queued\" with --queue"},
    Term{"id", "the transfer's id, 32 hex digits (the outbox entry's with --queue)"},
    Term{"path", "started: the path as given to the program, made absolute"},
    Term{"name", "progress, ended: the file's name (a folder's archive name)"},
    Term{"bytes", "progress: bytes the receiver holds, counted from the file's start"},
    Term{"size", "progress: the file's size in bytes"},
    Term{"state", "ended: \"done\", \"failed\" or \"cancelled\""},
    Term{"error", "ended: null when done, else the error text"},
    Term{"kind",
         "ended: null when done, else the kind of failure: \"cancelled\", \"no_space\", \"not_paired\", "
         "\"refused\", \"unreachable\", \"timed_out\", \"connection_lost\" or \"other\""},
    Term{"text", "queued: what waits in the outbox"},
};

constexpr std::array inbox_options{json_option};
constexpr std::array inbox_keys{
    Term{"id", "the item's id"},
    Term{"date", "when it arrived, milliseconds since 1970-01-01 UTC"},
    Term{"from", "the sending device's id"},
    Term{"fromName", "its name while it is paired, else null"},
    Term{"content",
         "{\"type\": \"text\" or \"clipboard\", \"text\"}, {\"type\": \"link\", \"url\"}, {\"type\": "
         "\"file\", \"path\", \"name\", \"size\"} or {\"type\": \"image\", \"path\"}"},
};

constexpr std::array outbox_options{json_option};
constexpr std::array outbox_keys{
    Term{"id", "the entry's id, for outbox cancel"},
    Term{"queued", "when it was queued, milliseconds since 1970-01-01 UTC"},
    Term{"peer", "the device's id"},
    Term{"peerName", "its name while it is paired, else null"},
    Term{"kind", "\"text\", \"file\" or \"folder\""},
    Term{"text", "the text, or the path of the file or folder"},
};

constexpr std::array quit_options{
    Term{"--wait", "return only once the program's process has ended"},
    Term{"--timeout SECONDS", "with --wait, how long to wait at most (1 to 86400, default 30); implies --wait"},
};

constexpr std::array probe_options{
    Term{"--key FILE", "the 32-byte identity seed to connect with, created when missing (default: a throw-away one)"},
    Term{"--timeout SECONDS", "how long to wait for the answer (default 40)"},
};

constexpr std::array table{
    CommandDoc{"code", "", "show a pairing code and wait until a device pairs with it", none,
               "Prints the code (TAVRO1:...) and its QR code, then waits until a device has paired with it and "
               "prints \"Paired with NAME (ID)\". The code works for 10 minutes.",
               "", none, run_code},
    CommandDoc{"pair", "CODE | - | --nearby NAME", "pair with the device that shows CODE, or with a nearby computer",
               none,
               "With \"-\", the code is read from standard input (its first line that is not blank). With "
               "--nearby NAME (or an id), the nearby computer that offers to pair is asked: both show the same "
               "six digits, and the pairing completes only when both users confirm that they match (y/N here). "
               "Prints \"Paired with NAME (ID)\" once both devices hold each other as paired.",
               "", none, run_pair},
    CommandDoc{"nearby", "", "list the nearby computers that offer to pair", none,
               "One line per computer on the local network whose pairing view is open, or that runs tavro-cli "
               "code: its id, kind and name. Pair with one with pair --nearby NAME.",
               "", none, run_nearby},
    CommandDoc{"peers", "[--json]", "list the paired devices", peers_options,
               "One line per device: its id, kind, name and how it is reached now, for example \"(direct, 0.4 "
               "ms)\", \"(relayed, 31.2 ms)\", \"(nearby, not connected)\" or \"(not connected)\".",
               "one object per device:", peers_keys, run_peers},
    CommandDoc{"unpair", "PEER", "forget a paired device", none,
               "The device is forgotten here and nothing is sent to it: it still holds this device as paired, "
               "and what it sends is refused here until the two pair again.",
               "", none, run_unpair},
    CommandDoc{"send", "[--json] [--queue] PEER PATH...", "send files and folders, waiting until each has ended",
               send_options,
               "One transfer per path; a folder travels as one ZIP archive. Progress goes to standard output (one "
               "line, redrawn, on a terminal), then one line per path: \"NAME: delivered\" or \"NAME: ERROR\". "
               "Ctrl-C cancels the transfers; a second Ctrl-C ends tavro-cli at once (exit 130).\n\n"
               "Exits 0 when every path was delivered, 4 when some were and some were not, 1 when none was.",
               "one object per line, in the order things happen:", send_keys, run_send},
    CommandDoc{"send-text", "PEER [TEXT | -]", "send a text or link", none,
               "Without TEXT, or with \"-\", the text is read from standard input (which must not be a terminal "
               "then), up to the content limit of 1 MiB (1,048,576 bytes) and sent exactly as read. A text that is "
               "one http:// or https:// address goes as a link. When the device cannot be reached now, the text "
               "waits in the outbox and tavro-cli says so.",
               "", none, run_send_text},
    CommandDoc{"inbox", "[--json]", "list what arrived, newest first", inbox_options,
               "One line per item: the local time, the sending device's name (the start of its id once it is no "
               "longer paired) and the content. A text is shown on one line: a backslash as \\\\, a line break as "
               "\\n, a carriage return as \\r, a tab as \\t and other control characters as \\u followed by four "
               "hex digits.",
               "one object per item:", inbox_keys, run_inbox},
    CommandDoc{"outbox", "[--json] [cancel ID]", "list what waits for a device that is away, or cancel one entry",
               outbox_options, "Texts are shown on one line, escaped as in inbox.",
               "one object per entry:", outbox_keys, run_outbox},
    CommandDoc{"events", "", "print the program's page events as JSON lines", none,
               "Runs until the program ends; each line is one event as the program's page receives it.", "", none,
               run_events},
    CommandDoc{"call", "COMMAND [JSON-ARGS]", "run any of the program's commands as its page does", none,
               "Prints the result as JSON; an error goes to standard error as the page would get it.", "", none,
               run_call},
    CommandDoc{"quit", "[--wait] [--timeout SECONDS]", "end the program", quit_options,
               "With --wait, tavro-cli holds on to the program's process (through the control socket, or the "
               "named pipe on Windows) and returns only once it has ended, so an installer can replace its files "
               "and a script can start a fresh one. Exits 6 when it has not ended in time, 3 when no program runs.",
               "", none, run_quit},
    CommandDoc{"probe", "TARGET HEX [--key FILE] [--timeout SECONDS]", "send raw bytes to a device (debugging)",
               probe_options,
               "Connects to TARGET (a pairing code, or ID@IP:PORT) itself, without the program, opens one stream, "
               "writes the bytes given in HEX, and prints the answer's bytes in hex and how the stream ended.",
               "", none, run_probe, false},
};

constexpr std::array global_option_table{
    Term{"--data-dir DIR",
         "talk to the program that keeps its files in DIR (default: TAVRO_DATA_DIR, else the "
         "program's own data folder)"},
    Term{"-h, --help", "show the help (after a command: that command's)"},
    Term{"--version", "show tavro-cli's version"},
};

constexpr std::array exit_code_table{
    Term{"0", "done"},
    Term{"1", "failed (the error on standard error)"},
    Term{"2", "usage: unknown command or option, missing or extra arguments"},
    Term{"3", "no program runs for the data folder"},
    Term{"4", "partly failed: some paths of a send were delivered, others not"},
    Term{"6", "quit --wait: the program has not ended within the timeout"},
    Term{"130", "send: ended by a second Ctrl-C"},
};

constexpr std::array error_table{
    Term{"Tavro is not running for DIR (...); start it with: ...", "no program serves that data folder (exit 3)"},
    Term{"no paired device has the id ID", "PEER is a whole id that is not paired here"},
    Term{"no paired device has an id starting with PREFIX", "no paired device's id starts so"},
    Term{"no paired device is named NAME", "no paired device has that name"},
    Term{"PEER matches more than one paired device: ...",
         "an ambiguous prefix or name; the candidates follow, one "
         "per line"},
    Term{"PEER is this device itself", "sends and unpairing need another device"},
    Term{"nothing to unpair: no paired device has the id ID",
         "unpair of an id that is not paired (also "
         "\"...an id starting with PREFIX\", \"...is named "
         "NAME\")"},
    Term{"NAME no longer has this device paired; pair the two again",
         "the other device refused: it has unpaired "
         "this one"},
    Term{"cancelled by the other side", "send: the receiving device cancelled the transfer"},
    Term{"transfer was cancelled", "send: cancelled here, by Ctrl-C or another client of the program"},
    Term{"cancelled by the sender", "events: a transfer to this device that its sender cancelled"},
    Term{"the text on standard input is over the content limit of 1 MiB",
         "send-text read more than 1,048,576 "
         "bytes"},
    Term{"the program did not end within N s", "quit --wait gave up (exit 6)"},
};

constexpr std::array environment_table{
    Term{"TAVRO_DATA_DIR", "the data folder of the program to talk to, when --data-dir is not given"},
    Term{"XDG_RUNTIME_DIR", "where the control socket is looked for (Linux)"},
};

}  // namespace

std::span<const CommandDoc> command_table() { return table; }

const CommandDoc* find_command(std::string_view name) {
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandDoc& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

std::span<const Term> global_options() { return global_option_table; }
std::span<const Term> exit_codes() { return exit_code_table; }
std::span<const Term> error_texts() { return error_table; }
std::span<const Term> environment() { return environment_table; }

std::string_view peer_rules() {
  return "PEER names a paired device: by its whole id (64 hex digits, or the 52-character base32 form), by the "
         "start of its id (at least 8 hex digits, as the program prints it at start), or by its name. A prefix or "
         "name that fits more than one paired device is refused, with the candidates listed.";
}

}  // namespace tavro::cli
