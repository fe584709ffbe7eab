#pragma once

// Devices on a real LAN: network namespaces made by the test, each joined to a bridge in a
// namespace of its own by a veth pair. LAN sockets are opened only inside them, never in the
// machine's own namespace.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelnix::lan::testing {

inline ino_t thread_namespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

inline const ino_t kMachineNamespace = thread_namespace();

inline bool in_test_namespace() {
  return kMachineNamespace != 0 && thread_namespace() != kMachineNamespace;
}

inline bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Device i (from 0) has 10.77.0.(i+1)/24 on its interface "lan0".
class NamespaceLan {
 public:
  // Empty and `reason` set when namespaces cannot be made here.
  static std::unique_ptr<NamespaceLan> create(int devices, std::string& reason) {
    auto out = std::unique_ptr<NamespaceLan>(new NamespaceLan());
    out->id_ = std::to_string(::getpid() % 100000);
    const std::string sw = out->made("sw");
    if (sw.empty()) {
      reason =
          "network namespaces cannot be created here (ip netns add failed; root and iproute2 "
          "needed)";
      return nullptr;
    }
    if (!out->step("ip -n " + sw + " link add br0 type bridge") ||
        !out->step("ip -n " + sw + " link set br0 up")) {
      reason = "no bridge could be made";
      return nullptr;
    }
    for (int i = 0; i < devices; ++i) {
      const std::string ns = out->made(std::to_string(i));
      const std::string a = "pd" + out->id_ + "x" + std::to_string(i),
                        b = "ps" + out->id_ + "x" + std::to_string(i);
      const std::string addr = "10.77.0." + std::to_string(i + 1) + "/24";
      if (ns.empty() || !out->step("ip link add " + a + " type veth peer name " + b) ||
          !out->step("ip link set " + a + " netns " + ns + " name lan0") ||
          !out->step("ip link set " + b + " netns " + sw) ||
          !out->step("ip -n " + sw + " link set " + b + " master br0") ||
          !out->step("ip -n " + sw + " link set " + b + " up") ||
          !out->step("ip -n " + ns + " addr add " + addr + " dev lan0") ||
          !out->step("ip -n " + ns + " link set lo up") ||
          !out->step("ip -n " + ns + " link set lan0 up") ||
          !out->step("ip -n " + ns + " route add 224.0.0.0/4 dev lan0")) {
        reason = "setting up the namespaces failed at: " + out->failed_;
        return nullptr;
      }
      out->devices_.push_back(ns);
    }
    return out;
  }
  ~NamespaceLan() {
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) sh("ip netns del " + *it);
  }

  const std::string& name(int device) const {
    return devices_.at(static_cast<std::size_t>(device));
  }
  // A namespace that is no device, joined to device `device` by a link of its own:
  // `device_address` on the device's side ("lan1"), `other_address` on the other side ("out0").
  std::string add_side_link(int device, const std::string& device_address,
                            const std::string& other_address) {
    const std::string ns = made("side" + std::to_string(device));
    const std::string a = "pa" + id_ + "x" + std::to_string(device),
                      b = "pb" + id_ + "x" + std::to_string(device);
    if (ns.empty() || !step("ip link add " + a + " type veth peer name " + b) ||
        !step("ip link set " + a + " netns " + name(device) + " name lan1") ||
        !step("ip link set " + b + " netns " + ns + " name out0") ||
        !step("ip -n " + name(device) + " addr add " + device_address + " dev lan1") ||
        !step("ip -n " + ns + " addr add " + other_address + " dev out0") ||
        !step("ip -n " + name(device) + " link set lan1 up") ||
        !step("ip -n " + ns + " link set out0 up") || !step("ip -n " + ns + " link set lo up"))
      return {};
    return ns;
  }
  // A command run inside the device's namespace, and what it printed.
  std::string output(int device, const std::string& command) const {
    std::string out;
    if (FILE* p = ::popen(
            ("ip netns exec " + name(device) + " " + command + " 2>/dev/null").c_str(), "r")) {
      char buffer[512];
      while (const auto n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
      ::pclose(p);
    }
    return out;
  }
  bool run(int device, const std::string& command) {
    return step("ip netns exec " + name(device) + " " + command);
  }
  bool link(int device, bool up) {
    return step("ip -n " + name(device) + " link set lan0 " + (up ? "up" : "down"));
  }
  // Every UDP datagram that reaches the device is dropped, or (false) no longer; what it sends
  // still goes out. nftables needed.
  bool drop_incoming(int device, bool drop) {
    const std::string nft = "ip netns exec " + name(device) + " nft ";
    if (!drop) return step(nft + "delete table inet pelnix_cut");
    return step(nft + "add table inet pelnix_cut") &&
           step(nft +
                "add chain inet pelnix_cut incoming '{ type filter hook input priority 0; }'") &&
           step(nft + "add rule inet pelnix_cut incoming udp dport 1-65535 drop");
  }

  // Runs `f` on a thread of its own that has entered namespace `ns`. Threads it starts stay in
  // that namespace, and so do the sockets it opens.
  template <class F>
  static auto in_namespace(const std::string& ns, F f) {
    std::optional<decltype(f())> result;
    std::string problem;
    std::thread worker([&] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        problem = "could not enter the namespace";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      result.emplace(f());
    });
    worker.join();
    if (!result) throw std::runtime_error(problem);
    return std::move(*result);
  }
  template <class F>
  auto in(int device, F f) {
    return in_namespace(name(device), std::move(f));
  }

 private:
  NamespaceLan() = default;
  std::string made(const std::string& suffix) {
    const std::string ns = "pelnix-lan-" + id_ + "-" + suffix;
    if (!sh("ip netns add " + ns)) return {};
    names_.push_back(ns);
    return ns;
  }
  bool step(const std::string& command) {
    if (sh(command)) return true;
    failed_ = command;
    return false;
  }
  std::string id_, failed_;
  std::vector<std::string> names_, devices_;
};

}  // namespace pelnix::lan::testing
