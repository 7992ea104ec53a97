// The listeners of one window's page, as registered through the checked
// command channel, and the scripts that deliver events to them.
//
// Not thread-safe: the shell uses it on the main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvalent {

class EventHub {
 public:
  // Event names: non-empty, ASCII letters, digits, '-', '/', ':' and '_'.
  static bool valid_event_name(std::string_view event);

  // Registers the page's handler `handler_id` for `event`. Fails on an
  // invalid event name.
  Status listen(const std::string& event, std::uint64_t handler_id);
  void unlisten(const std::string& event, std::uint64_t handler_id);

  // Forgets every listener (the page was replaced by a new document).
  void clear();

  // The script that hands `json_payload` to every listener of `event`; none
  // when `event` has no listener. A payload that is not JSON, or nests
  // deeper than bounded_json::kMaxDepth, is delivered as its text, a string. The script is plain ASCII, with every value written as a JSON
  // literal, so no payload can end or change it.
  std::optional<std::string> delivery_script(const std::string& event, const std::string& json_payload) const;

 private:
  std::map<std::string, std::set<std::uint64_t>> listeners_;
};

}  // namespace corvalent
