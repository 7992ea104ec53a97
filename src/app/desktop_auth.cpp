// Placeholder until desktop sign-in lands.
#include "app/desktop_auth.h"

namespace corvalent {

Result<nlohmann::json> start_desktop_auth(AppHandle&, const std::string&, const std::string&,
                                          const std::optional<std::string>&) {
  return err("start_desktop_auth is not built yet");
}

}  // namespace corvalent
