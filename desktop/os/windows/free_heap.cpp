#include "desktop/os/free_heap.hpp"

#include <malloc.h>

namespace tavro::os {

void return_free_heap() { _heapmin(); }

}  // namespace tavro::os
