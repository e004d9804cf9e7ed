#pragma once

// tavro-cli's exit codes, the same for every subcommand, so that a script can
// tell the outcomes apart. docs/cli.md lists them.

namespace tavro::cli {

inline constexpr int exit_done = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_not_running = 3;
inline constexpr int exit_partly_failed = 4;     // some paths of a send were delivered, others not
inline constexpr int exit_may_have_arrived = 5;  // a send whose outcome the sender could not learn
inline constexpr int exit_timed_out = 6;         // quit --wait: the program had not ended in time

}  // namespace tavro::cli
