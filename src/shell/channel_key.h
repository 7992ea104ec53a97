// The per-launch key of the command channel: only the script injected into
// the top frame of the "main" window knows it, so a request that carries it
// comes from that script.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace corvalent {

// 32 bytes from the kernel's CSPRNG (getrandom) as 64 lower-case hex digits.
// Fails with the system's error text when no random bytes can be had.
Result<std::string> make_channel_key();

// Compares in time that does not depend on where the texts differ.
bool channel_keys_equal(std::string_view expected, std::string_view given);

}  // namespace corvalent
