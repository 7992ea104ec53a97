/*
 * Keeps a set of handler ids for each event name and turns an emitted event into a JavaScript call
 * carrying those ids. The page's deliver function looks the ids up in its own handler table.
 */
#include "shell/event_hub.h"

#include <nlohmann/json.hpp>

#include "util/bounded_json.h"

namespace corvalent {

bool EventHub::valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  for (const char c : event) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status EventHub::listen(const std::string& event, std::uint64_t handler_id) {
  if (!valid_event_name(event)) {
    return err("invalid event name: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
  }
  // Ids form a set, so registering one twice still gives a single delivery.
  listeners_[event].insert(handler_id);
  return {};
}

void EventHub::unlisten(const std::string& event, std::uint64_t handler_id) {
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(handler_id);
  if (it->second.empty()) listeners_.erase(it);
}

void EventHub::clear() { listeners_.clear(); }

std::optional<std::string> EventHub::delivery_script(const std::string& event, const std::string& json_payload) const {
  const auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty()) return std::nullopt;
  // Ordered, so that the page sees the payload's members in the sender's order.
  auto parsed = bounded_json::parse<nlohmann::ordered_json>(json_payload);
  const nlohmann::ordered_json payload = parsed ? std::move(*parsed) : nlohmann::ordered_json(json_payload);
  const nlohmann::ordered_json ids(it->second);
  const auto literal = [](const nlohmann::ordered_json& value) {
    // The third argument escapes non-ASCII characters. The replace handler substitutes U+FFFD for
    // invalid UTF-8, where the default would throw.
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  };
  // The guard makes the script a no-op where the bridge is not defined. Ids 3 and 7, event tick
  // and payload null give the arguments ([3,7],"tick",null).
  return "window.__DESKTOP_DELIVER__&&window.__DESKTOP_DELIVER__(" + literal(ids) + "," +
         literal(nlohmann::ordered_json(event)) + "," + literal(payload) + ");";
}

}  // namespace corvalent
