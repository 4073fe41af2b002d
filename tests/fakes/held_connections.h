// The TCP connections this process holds to a port: the sockets behind its
// descriptors whose far end is that port (several descriptors of one socket
// are one), read from /proc/self/fd and the kernel's TCP tables. Every state
// counts, so a socket the peer has closed but this process never let go of
// is still one.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace bm::testing {

inline size_t held_tcp_connections(uint16_t port) {
  // Lines of /proc/self/net/tcp{,6}: "sl local rem st tx:rx tr:when retr uid timeout inode ...".
  std::set<std::string> inodes;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      size_t colon = remote.rfind(':');
      if (colon == std::string::npos || inode == "0") continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::set<std::string> held;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    std::string inode = target.substr(8, target.size() - 9);
    if (inodes.contains(inode)) held.insert(inode);
  }
  return held.size();
}

}  // namespace bm::testing
