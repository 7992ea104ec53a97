// The HTTP client's reading of an answer's head, with the bytes of the whole
// answer written by a loopback peer after an earlier, well-formed answer;
// the Content-Range reader then gets what the head carried.
#include <chrono>
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "models/chunked_download.h"
#include "net/http_client.h"
#include "scripted_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvalent;
  static fuzz::ScriptedPeer peer;
  static const auto client = [] {
    net::HttpClientOptions options;
    options.follow_redirects = false;  // an answer may name any place; stay on loopback
    options.total_timeout = std::chrono::seconds(10);
    auto created = net::HttpClient::create(options);
    FUZZ_CHECK(created.ok());
    return std::move(created.value());
  }();

  // The client keeps its transfer handles for later requests, as a download
  // does for its chunks: a well-formed answer comes first, then the input.
  peer.script({fuzz::ScriptedPeer::answer(200, "{}"), std::string(fuzz::as_text(data, size))});
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/model.gguf";
  FUZZ_CHECK(client->fetch(request).ok());
  const net::HttpFetch fetch = client->fetch(request);
  if (!fetch.head) return 0;
  for (const auto& [name, value] : fetch.head->headers) {
    for (const char c : name) FUZZ_CHECK(std::isupper(static_cast<unsigned char>(c)) == 0);
    FUZZ_CHECK(fetch.head->header(name) == value);
  }
  (void)content_range_matches(fetch.head->header("content-range"), ChunkRange{0, 8388607});
  return 0;
}
