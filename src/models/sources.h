// Where a model set's files are fetched from: the four named sources, the
// URL of a catalogue file on a base, and the speed probe that picks a source
// when the choice is "auto".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/catalogue.h"

namespace corvalent {

namespace net {
class HttpClient;
}

// The base URLs of the four sources, without a trailing "/". The host part of
// each (with its port when one is given) is what build_download_url looks for
// in a base text to recognise that source's URL form. Tests point them at
// loopback servers.
struct DownloadSources {
  std::string model_hub = "https://huggingface.co";
  std::string hub_mirror = "https://hf-mirror.com";
  std::string second_hub = "https://modelscope.cn/models";  // always ends in "/models"
  std::string cdn = "https://dl.corvalent.ai";
};

// The host part of a base URL: between "://" and the next "/" (the whole text
// after "://" when no "/" follows; the whole text when it has no "://").
std::string source_host(std::string_view base_url);

// The base text of one download: "auto" or a base URL without trailing "/".
// A non-blank `mirror` alone decides (a source name, case-sensitive, or an
// http(s) URL, anything else "auto"); otherwise CORVALENT_MODEL_MIRROR, used
// unchanged apart from trimming and trailing "/" removal. Never fails.
std::string resolve_mirror_base(const std::optional<std::string>& mirror, const DownloadSources& sources = {});

// The URL of `spec` on `base`, in the form of the source the base belongs to.
// Not validated: a bad base makes the first request fail.
std::string build_download_url(std::string_view base, const ModelFileSpec& spec, const DownloadSources& sources = {});

// Times a GET of the file's first 2 MiB on `base`: bytes per second, or none
// when the request fails, times out (6 s for the head, 6 s more for the body),
// answers outside 2xx or with an empty body, or is stopped because
// `keep_going` said false (see net::HttpRequest). Blocks its caller.
std::optional<double> probe_mirror_speed(const std::shared_ptr<net::HttpClient>& client, std::string_view base,
                                         const ModelFileSpec& spec, const DownloadSources& sources = {},
                                         const std::function<bool()>& keep_going = {});

// Probes the second hub and its rival (the CDN when `first` has a cdn_path,
// else the model hub) at the same time and returns the faster base URL; a tie
// or a failed rival keeps the second hub, a failed second hub gives the rival.
// Both probes stop when `keep_going` says false (a cancelled download).
std::string select_fastest_mirror(const std::shared_ptr<net::HttpClient>& client, const ModelFileSpec& first,
                                  const DownloadSources& sources = {}, const std::function<bool()>& keep_going = {});

}  // namespace corvalent
