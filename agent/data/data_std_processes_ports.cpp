/*
 * Joins two views of the host to tell which program holds which socket. The socket tables give
 * records keyed by inode, and the descriptor links of a process name the inodes it has open. The
 * process list has to be loaded first, because the join walks its entries and labels each result
 * with their program name and user. A matching listening socket becomes an item of its own, while
 * other matches only raise a count per name and user.
 */
#include "agent/data/data_std_processes_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/data/collectors.h"
#include "agent/utils/util_data.h"

namespace data {
namespace {

// The inode of a descriptor link of the form "socket:[N]".
bool socketInode(std::string_view link, uint64_t* inode) {
  constexpr std::string_view kPrefix = "socket:";
  if (!link.starts_with(kPrefix)) return false;
  link.remove_prefix(kPrefix.size());
  // Three characters are the least that hold a digit between brackets: "socket:[57]" leaves "[57]"
  // here and yields 57, while "[]" is refused.
  if (link.size() < 3 || link.front() != '[' || link.back() != ']') return false;
  return utils::ParseUint64(link.substr(1, link.size() - 2), inode);
}

size_t hashMix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// Listen items are merged on the fields themselves, as active items are on NameUserKey.
struct ListenKey {
  // These views borrow from the process entry and the socket record, so both must stay unchanged
  // while the map is in use.
  std::string_view name, user, t, addr;
  uint16_t port;
  bool operator==(const ListenKey&) const = default;
};
struct ListenKeyHash {
  size_t operator()(const ListenKey& k) const noexcept {
    std::hash<std::string_view> hs;
    size_t h = hs(k.name);
    h = hashMix(h, hs(k.user));
    h = hashMix(h, hs(k.t));
    h = hashMix(h, hs(k.addr));
    return hashMix(h, k.port);
  }
};

}  // namespace

std::unique_ptr<common::DataPorts> collectPorts(const common::Data& data,
                                                const DataNetworkList& sockets, uint64_t ownPid,
                                                const utils::HostFs& fs) {
  auto ports = std::make_unique<common::DataPorts>();
  // Both maps are only indexes: `ports` owns the items, which stay at their heap address when its
  // lists grow.
  std::unordered_map<ListenKey, common::DataPortsListenItem*, ListenKeyHash> listen;
  std::unordered_map<NameUserKey, common::DataPortsActiveItem*, NameUserKeyHash> active;

  for (const auto& p : data.Processes) {
    if (p->PID == 2 || p->PPID == 2 || p->PID == ownPid) continue;
    // Only the group's first process: the others' descriptors are never looked at.
    const std::string fdPath = fs.Proc(std::to_string(p->PID) + "/fd");
    int fd = ::open(fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    utils::Directory dir(::fdopendir(fd));
    // On success the directory stream owns `fd` and closes it; only after a failure is it still
    // ours to close.
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] == '.') continue;
      // "socket:[" plus twenty digits and "]" fit easily; a full buffer means a longer link.
      char buf[64];
      ssize_t n = ::readlinkat(::dirfd(dir.get()), e->d_name, buf, sizeof buf);
      // Access is granted or refused per process, not per descriptor: one refusal means the
      // rest would be refused too.
      if (n < 0 && (errno == EACCES || errno == EPERM)) break;
      if (n < 0 || static_cast<size_t>(n) >= sizeof buf) continue;
      uint64_t inode = 0;
      if (!socketInode(std::string_view(buf, static_cast<size_t>(n)), &inode)) continue;
      // Sockets of other kinds, such as Unix ones, have inodes that the TCP and UDP tables lack.
      auto found = sockets.networkByINode.find(inode);
      if (found == sockets.networkByINode.end()) continue;
      const DataNetwork& s = found->second;
      if (s.isListening) {
        ListenKey key{p->Name, p->User, s.t, s.srcAddr, s.srcPort};
        // Several descriptors on the same address and port, inherited or reusing the port, give
        // one item.
        if (listen.contains(key)) continue;
        auto item = std::make_unique<common::DataPortsListenItem>();
        item->User = p->User;
        item->Name = p->Name;
        item->Type = s.t;
        item->SrcAddr = s.srcAddr;
        item->SrcPort = s.srcPort;
        listen.emplace(key, item.get());
        ports->Listen.push_back(std::move(item));
      } else {
        auto it = active.find(NameUserKey(p->Name, p->User));
        if (it != active.end()) {
          // Counts descriptors: three that lead to non-listening sockets give 3.
          ++it->second->Count;
          continue;
        }
        auto item = std::make_unique<common::DataPortsActiveItem>();
        item->User = p->User;
        item->Name = p->Name;
        item->Count = 1;
        active.emplace(NameUserKey(p->Name, p->User), item.get());
        ports->Active.push_back(std::move(item));
      }
    }
  }
  return ports;
}

common::Error GetDataProcessesPorts(common::Data& data, const utils::HostFs& fs) {
  // loadProcessList appends, so old entries would otherwise stay beside the new. If the socket
  // tables fail to load, the processes remain and Ports stays null.
  data.Processes.clear();
  data.Ports.reset();
  if (common::Error e = loadProcessList(data, fs)) return e;
  DataNetworkList sockets;
  if (common::Error e = sockets.loadNetworkCache(fs)) return e;
  data.Ports = collectPorts(data, sockets, static_cast<uint64_t>(::getpid()), fs);
  return {};
}

}  // namespace data
