#include "context/configuration.h"

#include <nlohmann/json.hpp>

#include "net/url.h"
#include "util/text.h"

namespace corvalent::context {
namespace {

using nlohmann::json;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_numeric_identifier(std::string_view part) {
  return !part.empty() && (part.size() == 1 || part[0] != '0') && text::parse_u64(part).has_value() &&
         part[0] != '+';
}

bool is_dotted_identifier(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (piece.empty()) return false;
    for (const char c : piece) {
      if (!(text::is_ascii_alphanumeric(c) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

WindowConfig read_window(const json& window) {
  WindowConfig config;
  config.label = window.at("label").get<std::string>();
  config.title = window.at("title").get<std::string>();
  config.url = window.at("url").get<std::string>();
  config.width = window.at("width").get<double>();
  config.height = window.at("height").get<double>();
  config.min_width = window.at("minWidth").get<double>();
  config.min_height = window.at("minHeight").get<double>();
  return config;
}

Result<Configuration> read_configuration(const json& root) {
  Configuration config;
  const json& identity = root.at("identity");
  config.identity = {identity.at("productName").get<std::string>(), identity.at("version").get<std::string>(),
                     identity.at("identifier").get<std::string>()};

  const json& windows = root.at("windows");
  if (!windows.is_array() || windows.size() != 1) return err("the configuration must describe exactly one window");
  config.window = read_window(windows[0]);
  auto url = net::parse_url(config.window.url);
  if (!url) return err("invalid window url \"" + config.window.url + "\": " + url.error());
  config.window.url = url->text;

  auto version = parse_semantic_version(config.identity.version);
  if (!version) return err(version.error());
  const json& package = root.at("package");
  config.package = {config.identity.product_name, std::move(*version), package.at("name").get<std::string>(),
                    package.at("authors").get<std::string>(), package.at("description").get<std::string>()};

  config.frontend_folder = root.at("build").at("frontendFolder").get<std::string>();
  config.icons = root.at("icons").get<std::vector<std::string>>();
  config.global_script_interface = root.at("globalScriptInterface").get<bool>();
  return config;
}

}  // namespace

std::string expand_domains(std::string_view text, std::string_view d1, std::string_view d2) {
  std::string out(text);
  replace_all(out, "{D1}", d1);
  replace_all(out, "{D2}", d2);
  return out;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto invalid = [&] { return err("invalid semantic version \"" + std::string(text) + "\""); };
  SemanticVersion version;
  std::string_view rest = text;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    if (!is_dotted_identifier(version.build)) return invalid();
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = rest.substr(dash + 1);
    if (!is_dotted_identifier(version.pre_release)) return invalid();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return invalid();
    const std::string_view piece = rest.substr(0, dot);
    if (!is_numeric_identifier(piece)) return invalid();
    *parts[i] = *text::parse_u64(piece);
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return version;
}

Result<Configuration> parse_configuration(std::string_view text) {
  try {
    return read_configuration(json::parse(text));
  } catch (const json::exception& e) {
    return err(std::string("invalid configuration: ") + e.what());
  }
}

}  // namespace corvalent::context
