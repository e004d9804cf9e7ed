#pragma once

// tavro-cli's exit codes, the same for every subcommand, so that a script can
// tell the outcomes apart. docs/cli.md lists them.

namespace tavro::cli {

inline constexpr int exit_done = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_not_running = 3;
// 4 and 5 are taken by the outcomes of sends.
inline constexpr int exit_timed_out = 6;  // quit --wait: the program had not ended in time

}  // namespace tavro::cli
