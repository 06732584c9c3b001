#pragma once
// Network namespaces of one test, named "<tag><host>" and deleted at its end, and the internet the NAT
// tests share: a bridge in namespace "h" with the relay's namespace "r" (x.y.z.3) and two routers "ar"
// (.11) and "br" (.12) on it, each with a host ("a", "b") on a subnet of its own behind it (10.215.N.2,
// the router at .1). A router either masquerades (two kinds, below) or only routes (no NAT between the
// hosts). Rules go in nft tables of the test's own, inside its namespaces.
//
// With `hop_between_routers_`, router B is one hop further: a "core" router "c" (x.y.z.2 on the bridge)
// links it on a subnet of its own (x.y.(z+1).12, the core at .1), so that a packet from host A whose
// hop limit leaves it router A, but no more, dies before router B, as it does between two machines on
// the internet. `outside("b")` is router B's outside address either way.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rt/error.hpp"

namespace zn::test {

// Runs a program from an argument vector; its exit status.
inline int run_cmd(const std::vector<std::string>& argv, bool quiet = true) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class Nat { port_restricted, symmetric };

class NetnsLab {
 public:
  // Why this machine cannot hold the NAT topology (the test skips with it); nothing when it can.
  static std::optional<std::string> cannot_make_nat() {
    if (geteuid() != 0) return "network namespaces need root; skipped";
    if (run_cmd({"ip", "-V"}) != 0) return "the ip program is missing; skipped";
    if (run_cmd({"nft", "--version"}) != 0) return "nft is missing (nftables): no NAT to test through; skipped";
    return std::nullopt;
  }

  std::string ns(const std::string& h) const { return tag_ + h; }
  void must(const std::vector<std::string>& argv) {
    if (run_cmd(argv, false) != 0) {
      std::string line;
      for (auto& a : argv) line += a + " ";
      throw Error("command failed: " + line);
    }
  }
  // A namespace of the test with its loopback up; false when namespaces cannot be made here.
  bool add_namespace(const std::string& h) {
    if (run_cmd({"ip", "netns", "add", ns(h)}) != 0) return false;
    made_.push_back(ns(h));
    must({"ip", "-n", ns(h), "link", "set", "lo", "up"});
    return true;
  }
  void remove_namespaces() {
    for (auto& n : made_) run_cmd({"ip", "netns", "del", n});
    made_.clear();
  }

  // The NAT tests' internet (above) under `tag`, the routers only forwarding until masquerade() or
  // route_between_hosts(); false when namespaces cannot be made here.
  bool make_internet(const std::string& tag) {
    tag_ = tag;
    for (auto h : {"h", "r", "a", "ar", "b", "br"})
      if (!add_namespace(h)) return false;
    if (hop_between_routers_ && !add_namespace("c")) return false;
    must({"ip", "-n", ns("h"), "link", "add", "br0", "type", "bridge"});
    must({"ip", "-n", ns("h"), "link", "set", "br0", "up"});
    uplink("r", internet_ + "3");
    if (hop_between_routers_) {
      // The core routes between the bridge and router B's subnet; the relay and router A reach
      // that subnet through it, and router B reaches everything else through it.
      uplink("c", internet_ + "2");
      must({"ip", "netns", "exec", ns("c"), "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    }
    int n = 1;
    for (auto side : {"a", "b"}) {
      std::string router = std::string(side) + "r";
      if (hop_between_routers_ && router == "br") {
        link("c", beyond_core() + "1", router, outside("b"));
        must({"ip", "-n", ns(router), "route", "add", "default", "via", beyond_core() + "1"});
      } else {
        uplink(router, internet_ + "1" + std::to_string(n));
      }
      std::string in = tag_ + side + "i", out = tag_ + side + "o";
      std::string net = "10.215." + std::to_string(n) + ".";
      must({"ip", "link", "add", in, "type", "veth", "peer", "name", out});
      must({"ip", "link", "set", in, "netns", ns(side)});
      must({"ip", "link", "set", out, "netns", ns(router)});
      must({"ip", "-n", ns(side), "addr", "add", net + "2/24", "dev", in});
      must({"ip", "-n", ns(side), "link", "set", in, "up"});
      must({"ip", "-n", ns(side), "route", "add", "default", "via", net + "1"});
      must({"ip", "-n", ns(router), "addr", "add", net + "1/24", "dev", out});
      must({"ip", "-n", ns(router), "link", "set", out, "up"});
      must({"ip", "netns", "exec", ns(router), "sysctl", "-qw", "net.ipv4.ip_forward=1"});
      ++n;
    }
    if (hop_between_routers_)
      for (auto host : {"r", "ar"}) must({"ip", "-n", ns(host), "route", "add", beyond_core() + "0/24", "via", internet_ + "2"});
    return true;
  }

  // No NAT between the two hosts: the internet routes each host's subnet to its router.
  void route_between_hosts() {
    // Where the bridge's side reaches router B: B itself, or the core before it.
    const std::string to_b = hop_between_routers_ ? internet_ + "2" : internet_ + "12";
    must({"ip", "-n", ns("ar"), "route", "add", "10.215.2.0/24", "via", to_b});
    if (hop_between_routers_) {
      must({"ip", "-n", ns("c"), "route", "add", "10.215.1.0/24", "via", internet_ + "11"});
      must({"ip", "-n", ns("c"), "route", "add", "10.215.2.0/24", "via", outside("b")});
    } else {
      must({"ip", "-n", ns("br"), "route", "add", "10.215.1.0/24", "via", internet_ + "11"});
    }
    must({"ip", "-n", ns("r"), "route", "add", "10.215.1.0/24", "via", internet_ + "11"});
    must({"ip", "-n", ns("r"), "route", "add", "10.215.2.0/24", "via", to_b});
  }

  // Router `side`'s address on the internet.
  std::string outside(const std::string& side) const {
    if (side == "a") return internet_ + "11";
    return hop_between_routers_ ? beyond_core() + "12" : internet_ + "12";
  }
  // The first three parts of router B's subnet behind the core: the internet's, the third one up.
  std::string beyond_core() const {
    auto third = internet_.rfind('.', internet_.size() - 2);
    return internet_.substr(0, third + 1) + std::to_string(std::stoi(internet_.substr(third + 1)) + 1) + ".";
  }

  // Namespace h's veth to `host`, on the bridge, with `addr`/24 on the host's end.
  void uplink(const std::string& host, const std::string& addr) {
    std::string out = uplink_to(host, addr, "h");
    must({"ip", "-n", ns("h"), "link", "set", out, "master", "br0"});
    must({"ip", "-n", ns("h"), "link", "set", out, "up"});
  }
  // A veth between `near` (`near_addr`/24) and `far` (`far_addr`/24, its uplink).
  void link(const std::string& near, const std::string& near_addr, const std::string& far, const std::string& far_addr) {
    std::string out = uplink_to(far, far_addr, near);
    must({"ip", "-n", ns(near), "addr", "add", near_addr + "/24", "dev", out});
    must({"ip", "-n", ns(near), "link", "set", out, "up"});
  }
  // `host`'s uplink, a veth with `addr`/24 on its end, to namespace `to`: the name of the other end.
  std::string uplink_to(const std::string& host, const std::string& addr, const std::string& to) {
    std::string in = tag_ + host + "u", out = tag_ + host + "h";
    must({"ip", "link", "add", in, "type", "veth", "peer", "name", out});
    must({"ip", "link", "set", in, "netns", ns(host)});
    must({"ip", "link", "set", out, "netns", ns(to)});
    must({"ip", "-n", ns(host), "addr", "add", addr + "/24", "dev", in});
    must({"ip", "-n", ns(host), "link", "set", in, "up"});
    uplinks_[host] = in;
    return out;
  }

  // `drop_unasked`: the router drops what comes to it unasked, as a home router does; without it,
  // it only masquerades (a Linux box with no input filter).
  void masquerade(const std::string& side, Nat nat, bool drop_unasked = true) {
    std::string router = side + "r";
    nft(router, {"add", "table", "ip", "znnat"});
    nft(router, {"add", "chain", "ip", "znnat", "post", "{ type nat hook postrouting priority 100; }"});
    std::vector<std::string> rule = {"add", "rule", "ip", "znnat", "post", "oifname", uplinks_[router], "masquerade"};
    if (nat == Nat::symmetric) rule.push_back("fully-random");
    nft(router, rule);
    // Like a home router, it drops what comes to it unasked. Without that, a peer's probe that
    // arrives before our own has gone out leaves an entry in the router's connection tracking
    // that takes the port our probe would map to, and masquerade picks another: the NAT would
    // turn endpoint-dependent for that peer until the entry expires.
    if (!drop_unasked) return;
    nft(router, {"add", "table", "inet", "znfw"});
    nft(router, {"add", "chain", "inet", "znfw", "in", "{ type filter hook input priority 0; policy accept; }"});
    nft(router, {"add", "rule", "inet", "znfw", "in", "iifname", uplinks_[router], "ct", "state", "established,related",
                 "accept"});
    nft(router, {"add", "rule", "inet", "znfw", "in", "iifname", uplinks_[router], "drop"});
  }

  // Drops UDP that router `side` forwards to or from `peer`; lifted by lift().
  void cut(const std::string& side, const std::string& peer) {
    std::string router = side + "r";
    nft(router, {"add", "table", "inet", "zncut"});
    nft(router, {"add", "chain", "inet", "zncut", "through", "{ type filter hook forward priority 0; policy accept; }"});
    nft(router, {"add", "rule", "inet", "zncut", "through", "ip", "saddr", peer, "meta", "l4proto", "udp", "drop"});
    nft(router, {"add", "rule", "inet", "zncut", "through", "ip", "daddr", peer, "meta", "l4proto", "udp", "drop"});
  }
  void lift(const std::string& side) { nft(side + "r", {"delete", "table", "inet", "zncut"}); }

  void nft(const std::string& host, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns(host), "nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    must(argv);
  }

  std::string tag_;
  std::vector<std::string> made_;
  std::map<std::string, std::string> uplinks_;
  // The first three parts of the internet's addresses.
  std::string internet_ = "10.214.0.";
  // Router B behind the core (above); set before make_internet().
  bool hop_between_routers_ = false;
};

}  // namespace zn::test
