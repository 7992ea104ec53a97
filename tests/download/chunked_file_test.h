// A fixture for tests of one file's chunked download from the test hub, with
// the partial file and its chunk state in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "download_fixture.h"
#include "models/chunked_download.h"
#include "net/http_client.h"

namespace corvalent::testing {

// Gives each test a running hub and an HTTP client, and sends every `fetch` overload through
// fetch_with, which builds a new transfer context and calls download_file_chunked. The contexts
// share the cancel flag and progress record of `state`, so a cancel from an earlier fetch stays
// set until a test clears it.
class ChunkedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.start();
    client = *net::HttpClient::create({});
  }
  // The received counter starts at zero for each context. `files` is kept as a pointer, so a
  // FileWriter passed in must outlive the context.
  TransferContext context(std::uint64_t total, FileWriter& files = real_files()) {
    return TransferContext{&app, "local-model-progress", state.image_progress, state.image_cancel_requested,
                           std::make_shared<std::atomic<std::uint64_t>>(0), TransferClock::now(), 0, 0, total, &files};
  }
  // With the faults "stall", the name a.bin gives the hub's base URL followed by
  // /fault/stall/o/r/a.bin.
  std::string url(const std::string& name, const std::string& faults = "") const {
    return hub.base_url() + (faults.empty() ? "" : "/fault/" + faults) + "/o/r/" + name;
  }
  // Downloads `name` into partial(name); `ctx` is the run's context.
  Status fetch(const std::string& name, std::uint64_t size, const std::string& faults = "") {
    return fetch_with(url(name, faults), name, size, real_files());
  }
  Status fetch(const std::string& name, std::uint64_t size, FileWriter& files) {
    return fetch_with(url(name), name, size, files);
  }
  Status fetch(const std::string& name, std::uint64_t size, const std::string& faults, FileWriter& files) {
    return fetch_with(url(name, faults), name, size, files);
  }
  fs::path partial(const std::string& name) const { return dir.path() / (name + ".part"); }
  fs::path state_path(const std::string& name) const { return dir.path() / (name + ".chunks.json"); }

  peers::ModelHub hub;
  TempFolder dir;
  RecordingApp app;
  EngineState state;
  std::shared_ptr<net::HttpClient> client;
  std::unique_ptr<TransferContext> ctx;

 private:
  Status fetch_with(const std::string& from, const std::string& name, std::uint64_t size, FileWriter& files) {
    // Held by the fixture so that tests can read its counter after the return; the next fetch
    // replaces it.
    ctx = std::make_unique<TransferContext>(context(size, files));
    return download_file_chunked(client, from, partial(name), state_path(name), size, name, *ctx);
  }
};

}  // namespace corvalent::testing
