#pragma once

namespace tavro::os {

// Gives the memory that the allocator holds free back to the system. The C
// library keeps what every thread's arena freed, so a burst of transfers
// would otherwise leave the program tens of megabytes larger for good.
void return_free_heap();

}  // namespace tavro::os
