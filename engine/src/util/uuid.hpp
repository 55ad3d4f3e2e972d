// Random (version 4) UUIDs in their canonical 36-character lowercase hyphenated form.
#pragma once

#include <string>

namespace orvane {

// Returns a new version 4 UUID, for example "0b6f1c2e-8d4a-4f3e-9a51-2c7d9e0f1a2b". Thread-safe.
std::string new_uuid_v4();

}  // namespace orvane
