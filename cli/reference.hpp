#pragma once

// The command table (command_table.hpp) as text: tavro-cli's help, its
// usage lines, the Markdown reference docs/cli.md and the man page
// tavro-cli.1.

#include <string>

#include "cli/command_table.hpp"

namespace tavro::cli {

// "tavro-cli --help": every command with its summary, the options, PEER.
std::string overview_help();
// "tavro-cli NAME --help": the command's synopsis, options, details, JSON.
std::string command_help(const CommandDoc& command);
// "usage: tavro-cli NAME SYNOPSIS".
std::string usage_line(const CommandDoc& command);

std::string markdown_reference();
// troff with the man macros; `version` goes in its footer.
std::string man_page(std::string_view version);

}  // namespace tavro::cli
