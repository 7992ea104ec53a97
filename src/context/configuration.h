// The application's configuration, read from the configuration file's text
// that the build embeds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/application_context.h"
#include "util/result.h"

namespace corvalent::context {

struct Configuration {
  AppIdentity identity;
  WindowConfig window;  // the one window; its url parsed and written back as the parser writes it
  PackageInfo package;
  std::string frontend_folder;     // relative to the configuration's folder
  std::vector<std::string> icons;  // the bundle icon list, in order
  bool global_script_interface = false;
};

// `text` with every "{D1}" and "{D2}" replaced by the service web domains
// `d1` and `d2`.
std::string expand_domains(std::string_view text, std::string_view d1, std::string_view d2);

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numeric parts without leading zeros.
// Fails with a message naming `text`.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The configuration in the (already expanded) JSON `text`. Fails when the
// text is not JSON, a required value is missing or has the wrong type, there
// is not exactly one window, the window URL does not parse, or the version is
// not a semantic version.
Result<Configuration> parse_configuration(std::string_view text);

}  // namespace corvalent::context
