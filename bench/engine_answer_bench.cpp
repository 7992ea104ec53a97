// Peak memory of reading one finished job status that carries a large
// picture, from the fake engine on loopback (a process of its own, so its
// memory does not count here).
//
//   engine-answer-bench PORT host     what the host does: one buffer, the
//                                     picture moved into its data URL
//   engine-answer-bench PORT copying  whole body, parsed, then concatenated
//
// Prints "mode=... answer_mib=... peak_rss_mib=...".
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/engine_answer.h"
#include "net/http_client.h"

namespace {

using nlohmann::json;
using namespace corvalent;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string base_url(const char* port) { return std::string("http://127.0.0.1:") + port; }

// The data URL of a finished status, the way the host builds it.
std::size_t host_way(net::HttpClient& client, const net::HttpRequest& poll) {
  for (;;) {
    EngineAnswer answer = read_engine_answer(client, poll, kJobStatusLimits);
    if (!answer.body) {
      std::fprintf(stderr, "poll failed: %s\n", answer.error.c_str());
      std::exit(1);
    }
    json& status = *answer.body;
    if (status["status"] != "completed") continue;
    std::string url = std::move(status["result"]["images"][0]["b64_json"].get_ref<std::string&>());
    url.insert(0, "data:image/png;base64,");
    return url.size();
  }
}

// The same with a whole-body read, a parse and a concatenation.
std::size_t copying_way(net::HttpClient& client, const net::HttpRequest& poll) {
  for (;;) {
    const net::HttpFetch reply = client.fetch(poll);
    const json status = json::parse(reply.body);
    if (status["status"] != "completed") continue;
    const std::string url = "data:image/png;base64," + status["result"]["images"][0]["b64_json"].get<std::string>();
    return url.size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine-answer-bench PORT host|copying\n");
    return 2;
  }
  auto client = net::HttpClient::create({});
  if (!client) return 1;
  net::HttpRequest submit;
  submit.method = "POST";
  submit.url = base_url(argv[1]) + "/sdcpp/v1/img_gen";
  submit.body = R"({"prompt":"bench","seed":1})";
  const net::HttpFetch submitted = client.value()->fetch(submit);
  net::HttpRequest poll;
  poll.url = base_url(argv[1]) + "/sdcpp/v1/jobs/" + json::parse(submitted.body)["id"].get<std::string>();

  const std::string mode = argv[2];
  const double before = peak_rss_mib();
  const std::size_t size = mode == "host" ? host_way(*client.value(), poll) : copying_way(*client.value(), poll);
  std::printf("mode=%s answer_mib=%.0f baseline_rss_mib=%.0f peak_rss_mib=%.0f\n", mode.c_str(),
              static_cast<double>(size) / (1 << 20), before, peak_rss_mib());
  return 0;
}
