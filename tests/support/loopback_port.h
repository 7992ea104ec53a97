// Ports on 127.0.0.1 for tests: a free one held for a test's engine, and the
// name of whatever listens on a fixed one.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvalent::testing {

// A free port on 127.0.0.1, kept out of every other test's reach while this
// object lives: a socket bound there (with SO_REUSEPORT, never listening)
// makes the system hand the port to no other bind to port 0, while a server
// of the same user that also asks for SO_REUSEPORT (the fake engine) can still
// listen on it. Connections to it are refused until such a server listens.
class PortReservation {
 public:
  PortReservation() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~PortReservation() {
    if (fd_ >= 0) close(fd_);
  }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  // 0 when no port could be had.
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

namespace port_detail {

// Socket inodes of listeners on `port` of 127.0.0.1 or of every address, from
// a /proc/net/tcp-style table ("local_address" is hex address:port, state 0A
// is LISTEN).
inline std::vector<std::string> listening_inodes(const char* table, std::uint16_t port) {
  std::vector<std::string> inodes;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  char wanted_port[8];
  std::snprintf(wanted_port, sizeof wanted_port, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A" || local.substr(colon + 1) != wanted_port) continue;
    const std::string address = local.substr(0, colon);
    const bool any = address.find_first_not_of('0') == std::string::npos;
    const bool loopback = address == "0100007F" || address == "00000000000000000000000001000000";
    if (any || loopback) inodes.push_back(inode);
  }
  return inodes;
}

// "name (pid N)" of a process holding socket `inode`, when this user may look.
inline std::optional<std::string> socket_owner(const std::string& inode) {
  const std::string link_text = "socket:[" + inode + "]";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::string> owner;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      char target[128];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
      if (size <= 0 || std::string(target, static_cast<std::size_t>(size)) != link_text) continue;
      std::string name;
      std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
      owner = (name.empty() ? std::string("a process") : name) + " (pid " + pid + ")";
      break;
    }
    closedir(fds);
    if (owner) break;
  }
  closedir(proc);
  return owner;
}

}  // namespace port_detail

// None when nothing listens on 127.0.0.1:`port`; else a sentence naming the
// listener when this user can see which process holds it, e.g.
// "127.0.0.1:18421 is in use by another program: python3 (pid 4242)".
inline std::optional<std::string> port_holder(std::uint16_t port) {
  std::vector<std::string> inodes = port_detail::listening_inodes("/proc/net/tcp", port);
  for (std::string& inode : port_detail::listening_inodes("/proc/net/tcp6", port)) inodes.push_back(std::move(inode));
  if (inodes.empty()) return std::nullopt;
  std::string text = "127.0.0.1:" + std::to_string(port) + " is in use by another program";
  for (const std::string& inode : inodes) {
    if (auto owner = port_detail::socket_owner(inode)) return text + ": " + *owner;
  }
  return text;
}

}  // namespace corvalent::testing
