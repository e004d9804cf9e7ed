#pragma once

#include <string>

namespace tavro {

// A random version-4 UUID in lower-case hexadecimal with hyphens
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), from the secure random source.
std::string new_uuid_v4();

}  // namespace tavro
