/*
 * Decides where model files are downloaded from and builds the address of each file there.
 * resolve_mirror_base turns the caller's choice or the environment into a base address or the word
 * auto. select_fastest_mirror settles on a base by timing two sources against each other on one
 * file. build_download_url then joins a base with the path layout that the host expects, and the
 * probes use it too, so they time the address a real download from that base would use.
 */
#include "models/sources.h"

#include <algorithm>
#include <chrono>

#include "net/http_client.h"
#include "util/runtime.h"
#include "util/text.h"

namespace corvalent {
namespace {

constexpr std::string_view kAuto = "auto";
constexpr std::chrono::milliseconds kProbeHeadLimit{6000};
constexpr std::chrono::milliseconds kProbeBodyLimit{6000};

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Names match exactly, case included. The word auto comes back as itself, a marker and not an
// address.
std::optional<std::string> named_source(std::string_view name, const DownloadSources& sources) {
  if (name == "hf" || name == "huggingface") return sources.model_hub;
  if (name == "mirror" || name == "hf-mirror") return sources.hub_mirror;
  if (name == "ms" || name == "modelscope") return sources.second_hub;
  if (name == "r2" || name == "cdn" || name == "corvalent") return sources.cdn;
  if (name == kAuto) return std::string(kAuto);
  return std::nullopt;
}

// An empty part must not match: find would report it at position 0 of every text, and a source
// with no host would claim every base.
bool contains(std::string_view text, const std::string& part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

// Only the first match changes: a/b/resolve/main/f becomes a/b/resolve/master/f. A path without
// that piece is returned as it is.
std::string with_master_branch(std::string_view hub_path) {
  std::string path(hub_path);
  constexpr std::string_view kMain = "/resolve/main/";
  if (const auto at = path.find(kMain); at != std::string::npos) path.replace(at, kMain.size(), "/resolve/master/");
  return path;
}

}  // namespace

std::string source_host(std::string_view base_url) {
  const auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(base_url);
  std::string_view rest = base_url.substr(scheme_end + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string resolve_mirror_base(const std::optional<std::string>& mirror, const DownloadSources& sources) {
  if (mirror && text::is_valid_utf8(*mirror)) {
    const std::string_view choice = text::trim_unicode(*mirror);
    if (!choice.empty()) {
      if (auto base = named_source(choice, sources)) return *base;
      if (choice.starts_with("https://") || choice.starts_with("http://")) return strip_trailing_slashes(choice);
      // Text that is neither a known name nor a web address means auto; the environment variable
      // is read only when the choice is absent, blank or not valid UTF-8.
      return std::string(kAuto);
    }
  }
  const auto value = text::env_utf8("CORVALENT_MODEL_MIRROR");
  if (!value) return std::string(kAuto);
  const std::string_view trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return std::string(kAuto);
  return strip_trailing_slashes(trimmed);
}

std::string build_download_url(std::string_view base, const ModelFileSpec& spec, const DownloadSources& sources) {
  const std::string b(base);
  // Hosts are looked for anywhere in the base, so a base with an extra path after the host still
  // gets the hub layout.
  if (contains(base, source_host(sources.model_hub)) || contains(base, source_host(sources.hub_mirror))) {
    return b + "/" + std::string(spec.hub_path);
  }
  if (contains(base, source_host(sources.second_hub))) {
    const std::string path = with_master_branch(spec.hub_path);
    // The second hub's paths sit under /models, added here unless the base already ends with it.
    return base.ends_with("/models") ? b + "/" + path : b + "/models/" + path;
  }
  if (spec.cdn_path) return b + "/" + std::string(*spec.cdn_path);
  // A file with no cdn_path cannot be served from a base of unknown layout, so the base is set
  // aside and the model hub used.
  return sources.model_hub + "/" + std::string(spec.hub_path);
}

std::optional<double> probe_mirror_speed(const std::shared_ptr<net::HttpClient>& client, std::string_view base,
                                         const ModelFileSpec& spec, const DownloadSources& sources,
                                         const std::function<bool()>& keep_going) {
  net::HttpRequest request;
  request.keep_going = keep_going;
  request.url = build_download_url(base, spec, sources);
  // Both ends of a range are included, so this asks for the first 2097152 bytes, or 2 MiB.
  request.headers.emplace_back("range", "bytes=0-2097151");
  request.head_timeout = kProbeHeadLimit;
  request.body_timeout = kProbeBodyLimit;
  const auto start = std::chrono::steady_clock::now();
  // Only counted, not kept: a server that ignores the range must not fill memory.
  std::uint64_t received = 0;
  const auto answer = client->stream(
      request, {}, [&received](std::string_view piece) {
        received += piece.size();
        return true;
      });
  if (!answer.ok() || !answer.head->success() || received == 0) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Bytes per second, with the wait for the head included in the time. The floor keeps a tiny,
  // instant answer from looking extremely fast: 1000 bytes in 0.001 s count as 20000, not 1000000.
  return static_cast<double>(received) / std::max(elapsed, 0.05);
}

std::string select_fastest_mirror(const std::shared_ptr<net::HttpClient>& client, const ModelFileSpec& first,
                                  const DownloadSources& sources, const std::function<bool()>& keep_going) {
  // The CDN can compete only if it holds this file; otherwise the model hub takes its place.
  const std::string rival = first.cdn_path ? sources.cdn : sources.model_hub;
  const std::string second = sources.second_hub;
  // Each task gets its own copies of the captures and so does not depend on this function's
  // locals.
  auto probe = [client, first, sources, keep_going](std::string base) {
    return [client, first, sources, keep_going, base = std::move(base)] {
      return probe_mirror_speed(client, base, first, sources, keep_going);
    };
  };
  // A probe whose task cannot start, or ends abnormally, counts as nothing.
  auto task_a = runtime::try_spawn(probe(second));
  // Both probes are started before either is joined, so they can overlap and the wait is that of
  // the slower one.
  auto task_b = runtime::try_spawn(probe(rival));
  const auto measured = [](auto& task) -> std::optional<double> {
    if (!task) return std::nullopt;
    auto joined = task->join();
    return joined.ok() ? *joined : std::nullopt;
  };
  const std::optional<double> a = measured(task_a);
  const std::optional<double> b = measured(task_b);
  // The rival is also the answer when both probes fail. With two results it must be strictly
  // faster, so a tie goes to the second hub.
  if (!a) return rival;
  if (b && *b > *a) return rival;
  return second;
}

}  // namespace corvalent
