// stand-in-browser OUT_DIR URL: plays the system browser and the service's
// sign-in completion page for the sign-in test.
//
// Opened on the completion URL, it writes its pid to OUT_DIR/pid and the URL
// to OUT_DIR/url, waits until the test creates OUT_DIR/go, then calls the
// host's loopback listener back as the signed-in service page would, with a
// ticket, the nonce it was given and the callback path (beside a connection
// it opened ahead and leaves idle), and writes the raw
// answer to OUT_DIR/answer. Every file appears whole (written, then renamed).
// It gives up on its own after a bounded time, so it never lingers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::rename(temp, path);
}

// The query's pairs as they are written, not decoded: what comes back to the
// host is what the host sent.
std::map<std::string, std::string> raw_query(const std::string& url) {
  std::map<std::string, std::string> pairs;
  const auto mark = url.find('?');
  if (mark == std::string::npos) return pairs;
  std::string query = url.substr(mark + 1);
  if (const auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const auto eq = pair.find('=');
    if (eq != std::string::npos) pairs[pair.substr(0, eq)] = pair.substr(eq + 1);
    start = end + 1;
  }
  return pairs;
}

// A connected socket to the listener, or -1.
int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// As a real browser does, a connection opened ahead of need stays idle while
// the callback goes over a second one.
std::string call_back(int port, const std::string& target) {
  const int idle = connect_to(port);
  const int fd = connect_to(port);
  if (idle < 0 || fd < 0) {
    if (idle >= 0) close(idle);
    if (fd >= 0) close(fd);
    return "connect failed";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: stand-in-browser\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  close(idle);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  alarm(120);  // whatever happens, this process ends
  if (argc != 3) return 2;
  const fs::path out = argv[1];
  const std::string url = argv[2];
  write_file(out / "pid", std::to_string(getpid()));
  write_file(out / "url", url);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!fs::exists(out / "go")) {
    if (std::chrono::steady_clock::now() >= deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto query = raw_query(url);
  const int port = std::atoi(query["port"].c_str());
  std::string target = "/callback?ticket=T123&nonce=" + query["nonce"];
  if (query.contains("callbackUrl")) target += "&callbackUrl=" + query["callbackUrl"];
  write_file(out / "answer", call_back(port, target));
  return 0;
}
