/*
 * Draws the channel key from the kernel and checks given keys against it without stopping at the
 * first difference.
 */
#include "shell/channel_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace corvalent {

Result<std::string> make_channel_key() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, so the rest is requested until all 32 are there.
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(std::string("cannot read random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char byte : bytes) {
    // High half first: 0xA7 becomes "a7".
    key += kHex[byte >> 4];
    key += kHex[byte & 0x0F];
  }
  return key;
}

bool channel_keys_equal(std::string_view expected, std::string_view given) {
  // An empty expected key matches nothing, not even an empty given one.
  if (expected.size() != given.size() || expected.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return difference == 0;
}

}  // namespace corvalent
