#pragma once

namespace tavro::os {

// Whether standard output is a terminal that moves the cursor on "\r" and
// clears a line on "\033[K", for a progress line redrawn in place. Linux: a
// terminal. Windows: a console whose virtual-terminal processing this call
// switches on; an older console that refuses it, like a file or a pipe, gets
// plain lines instead.
bool terminal_takes_sequences();

}  // namespace tavro::os
