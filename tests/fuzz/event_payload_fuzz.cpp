// Event delivery: whatever the payload, the script that hands it to the
// page's listeners is plain ASCII, so no payload can end or change it.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "shell/event_hub.h"

// Input: the event name, a newline, then the payload text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvalent;
  const auto fields = fuzz::split_fields(fuzz::as_text(data, size), 2);
  const std::string event(fields[0]);
  EventHub hub;
  const bool listened = hub.listen(event, 7).ok();
  FUZZ_CHECK(listened == EventHub::valid_event_name(event));
  const auto script = hub.delivery_script(event, std::string(fields[1]));
  FUZZ_CHECK(script.has_value() == listened);
  if (script) {
    for (const char c : *script) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  }
  return 0;
}
