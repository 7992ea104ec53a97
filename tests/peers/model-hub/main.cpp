// model-hub: the test model hub as its own process.
//   model-hub [--port-file FILE] [--rate BYTES_PER_SEC]
// Listens on 127.0.0.1 at a free port, prints the port on standard output
// (and writes it to FILE), and serves until it is terminated.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "hub_server.h"

int main(int argc, char** argv) {
  corvalent::peers::ModelHub::Options options;
  std::string port_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port-file") port_file = argv[i + 1];
    else if (flag == "--rate") options.rate_bytes_per_sec = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--port" && std::string(argv[i + 1]) != "0") {
      std::cerr << "model-hub: only --port 0 (a free port) is supported\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  corvalent::peers::ModelHub hub(options);
  hub.start();
  if (!port_file.empty()) {
    const std::string temp = port_file + ".tmp";
    std::ofstream(temp) << hub.port() << "\n";
    std::rename(temp.c_str(), port_file.c_str());
  }
  std::cout << hub.port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  hub.stop();
  return 0;
}
