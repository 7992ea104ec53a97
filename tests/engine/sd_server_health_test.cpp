// Health checks and the readiness wait against a fake server on a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "engine/engine_answer.h"
#include "engine/engine_process.h"
#include "engine/engine_test_support.h"
#include "util/process.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;

// A fake server started by the test itself, on a port the system picked.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Owns one server process and its temporary folder. The constructor returns once the server has
// written its port, so tests can connect straight away.
class FakeServer {
 public:
  explicit FakeServer(Environment env = {}) {
    temp_ = testing::make_temp_folder("engine");
    SpawnOptions options;
    options.program = FAKE_SD_SERVER_PATH;
    // Port 0 lets the system choose a free port. The server reports the number it got through the
    // port file read below.
    options.args = {"--listen-ip", "127.0.0.1", "--listen-port", "0"};
    options.env_overrides = std::move(env);
    options.env_overrides.emplace_back("FAKE_SD_PORT_FILE", (temp_ / "port").string());
    // Ties the server's life to the test process, so a crashed test that never reaches the
    // destructor leaves no server behind.
    options.env_overrides.emplace_back("FAKE_SD_EXIT_WITH_PARENT", "1");
    auto child = spawn_process(options);
    EXPECT_TRUE(child.ok()) << child.error();
    if (child) child_ = child.value();
    const auto port = testing::wait_for_file(temp_ / "port");
    EXPECT_TRUE(port.has_value());
    if (port) port_ = static_cast<std::uint16_t>(std::stoi(*port));
  }
  ~FakeServer() {
    // The process must be gone before its folder is removed, since it may still be writing there.
    terminate_and_reap(child_, std::chrono::seconds(5));
    fs::remove_all(temp_);
  }
  std::uint16_t port() const { return port_; }

 private:
  fs::path temp_;
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

// A listening socket that never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the initialisation, so bind picks a free port and getsockname
    // below reads back which one.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever calls accept, but the system completes connections into the backlog. A client
    // therefore connects and then waits for bytes that never come, unlike with a closed port,
    // which refuses at once.
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port nothing listens on: bound once, then released.
std::uint16_t closed_port() {
  SilentListener listener;
  // The port number is copied out before the listener's destructor closes the socket.
  return listener.port();
}

// The health check against both dialects: the classic route, or the public
// build's capabilities route once the classic one answers 404.
class SdServerHealth : public ::testing::TestWithParam<std::string> {
 protected:
  // Adds the dialect under test to a server's settings. Every server in these suites must be built
  // through it, or the parameter would have no effect.
  Environment dialect(Environment env = {}) {
    env.emplace_back("FAKE_SD_DIALECT", GetParam());
    return env;
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, SdServerHealth, ::testing::ValuesIn(testing::fake_dialects()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(SdServerHealth, AnyTwoHundredIsHealthy) {
  struct Case {
    const char* status;
    bool healthy;
  } cases[] = {{"200", true}, {"204", true}, {"299", true}, {"404", false}, {"500", false}};
  for (const Case& c : cases) {
    // Settings are passed when the process is spawned, so each status needs a server of its own.
    FakeServer server(dialect({{"FAKE_SD_HEALTH_STATUS", c.status}}));
    EXPECT_EQ(check_sd_server_healthy(server.port()), c.healthy) << c.status;
  }
}

// The body stalls for 10 s while the check must succeed in under 2 s, so the response head alone
// has to decide.
TEST_P(SdServerHealth, AHeadWithAStalledBodyIsReadyWithinTwoSeconds) {
  FakeServer server(dialect({{"FAKE_SD_HEALTH_STALL_MS", "10000"}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(check_sd_server_healthy(server.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(SdServerHealthCheck, NoAnswerWithinTwoSecondsIsUnhealthy) {
  SilentListener listener;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(check_sd_server_healthy(listener.port()));
  // The lower bound shows that the check really waited for an answer instead of failing at once;
  // 100 ms of slack allow for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_FALSE(check_sd_server_healthy(closed_port()));
}

TEST_P(SdServerHealth, WaitSucceedsAtOnceOrTimesOut) {
  // With no time at all not even one check is made, so a healthy server still times out.
  FakeServer server(dialect());
  EXPECT_EQ(wait_for_sd_server(server.port(), 0).error(), "Timed out waiting for local sd-server to become ready.");
  EXPECT_TRUE(wait_for_sd_server(server.port(), 30).ok());

  EXPECT_FALSE(wait_for_sd_server(closed_port(), 1).ok());
}

TEST_P(SdServerHealth, WaitCoversASlowLoad) {
  // The port opens only after the simulated load, so the first checks fail.
  const std::uint16_t port = closed_port();
  SpawnOptions options;
  options.program = FAKE_SD_SERVER_PATH;
  options.args = {"--listen-ip", "127.0.0.1", "--listen-port", std::to_string(port)};
  options.env_overrides = dialect({{"FAKE_SD_LOAD_MS", "1000"}, {"FAKE_SD_EXIT_WITH_PARENT", "1"}});
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error();
  // Confirms the server is still loading; without this the wait below could pass without ever
  // having to retry.
  EXPECT_FALSE(check_sd_server_healthy(port));
  EXPECT_TRUE(wait_for_sd_server(port, 60).ok());
  terminate_and_reap(child.value(), std::chrono::seconds(5));
}

// Answers read with small limits, so that each side of each limit can be shown.
class EngineAnswerLimits : public SdServerHealth {
 protected:
  // The first number limits answers without a result (4096 bytes), the second those that carry one
  // (65536 bytes).
  static constexpr AnswerLimits kSmall{4096, 64 * 1024};

  // Submits a job to a fresh server and returns the fourth status answer. An empty `job` means the
  // id from the submission; any other text is polled as it is, which allows asking for an unknown
  // job.
  EngineAnswer poll(const Environment& env, const std::string& job) {
    FakeServer server(dialect(env));
    auto client = net::HttpClient::create({});
    EXPECT_TRUE(client.ok());
    net::HttpRequest submit;
    submit.method = "POST";
    submit.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/sdcpp/v1/img_gen";
    submit.body = R"({"prompt":"p","seed":1})";
    // The submission uses the regular limits, so the small ones apply only to the status answers
    // under test.
    const EngineAnswer submitted = read_engine_answer(*client.value(), submit, kSubmissionAnswerLimits);
    EXPECT_TRUE(submitted.body.has_value()) << submitted.error;
    net::HttpRequest status;
    status.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/sdcpp/v1/jobs/" +
                 (job.empty() && submitted.body ? (*submitted.body)["id"].get<std::string>() : job);
    EngineAnswer last;
    for (int i = 0; i < 4; ++i) last = read_engine_answer(*client.value(), status, kSmall);  // queued, 2 running, done
    return last;
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, EngineAnswerLimits, ::testing::ValuesIn(testing::fake_dialects()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The sizes bracket both limits: 60000 and 70000 around 65536 for a picture, 3000 and 5000 around
// 4096 for a failed job. A failed job has no result, so the small limit applies although it has
// ended.
TEST_P(EngineAnswerLimits, FinishedStatusesMayBeLargerThanOthers) {
  struct Case {
    Environment env;
    std::string error;
  } cases[] = {
      {{{"FAKE_SD_RESULT_BYTES", "60000"}}, ""},
      {{{"FAKE_SD_RESULT_BYTES", "70000"}}, "the engine's answer is larger than 65536 bytes"},
      {{{"FAKE_SD_RESULT_BYTES", "10"}, {"FAKE_SD_JOB_OUTCOME", "failed"}, {"FAKE_SD_PAD_BYTES", "3000"}}, ""},
      {{{"FAKE_SD_RESULT_BYTES", "10"}, {"FAKE_SD_JOB_OUTCOME", "failed"}, {"FAKE_SD_PAD_BYTES", "5000"}},
       "the engine's answer is larger than 4096 bytes without a result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const EngineAnswer answer = poll(c.env, "");
    // The head is present even when the body is refused for its size, because it is read first.
    ASSERT_TRUE(answer.head.has_value()) << answer.error;
    EXPECT_EQ(answer.error, c.error);
    // An answer has either a body or an error, never both and never neither.
    EXPECT_EQ(answer.body.has_value(), c.error.empty());
    // Only the 60000 byte row gets here: the failed jobs have another status, and the 70000 byte
    // row has no body.
    if (answer.body && (*answer.body)["status"] == "completed") {
      EXPECT_EQ((*answer.body)["result"]["images"][0]["b64_json"], std::string(60000, 'A'));
    }
  }
}

TEST_P(EngineAnswerLimits, AnUnknownJobIsARefusalWithoutAStatus) {
  const EngineAnswer answer = poll({}, "job_0_00000099");
  ASSERT_TRUE(answer.head.has_value());
  EXPECT_EQ(answer.head->status, 404);
  ASSERT_TRUE(answer.body.has_value()) << answer.error;
  // Callers cannot rely on a status field in every valid JSON answer; here the 404 in the head is
  // what marks the refusal.
  EXPECT_FALSE(answer.body->contains("status"));
  // The exact wording is checked for the public dialect only; for the classic one the missing
  // status is enough.
  if (GetParam() == "public") {
    EXPECT_EQ(*answer.body, nlohmann::json({{"error", "job not found"}}));
  }
}

}  // namespace
}  // namespace corvalent
