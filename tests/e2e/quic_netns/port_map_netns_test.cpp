// The port mapper against scripted UPnP devices in a network namespace of the test's own: only the
// gateway of the default route is asked, and an outside address it names that no peer can reach is
// not used. And what the UPnP library says on standard error when its discovery fails reaches the
// log as log lines.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netns.hpp"
#include "quic/mapping/port_map.hpp"
#include "stderr_file.hpp"
#include "wait.hpp"

namespace zn::quic::test {
namespace {

using asio::ip::udp;
using tcp_endpoint_t = std::pair<std::string, uint16_t>;  // an address as written, and a port

// Enters namespace `ns` on the calling thread only.
void enter(const std::string& ns) {
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  if (!ok) throw Error("couldn't enter namespace " + ns);
}

// A thread in namespace `ns` that runs `body` until stop() (checked every 20 ms by the body's polls).
class NsThread {
 public:
  NsThread(std::string ns, std::function<void(NsThread&)> body) {
    std::promise<void> entered;
    auto fut = entered.get_future();
    thread_ = std::thread([&, ns, body = std::move(body)] {
      try {
        enter(ns);
      } catch (...) {
        entered.set_exception(std::current_exception());
        return;
      }
      entered.set_value();
      body(*this);
    });
    try {
      fut.get();
    } catch (...) {
      thread_.join();
      throw;
    }
  }
  ~NsThread() {
    stop_ = true;
    thread_.join();
  }
  bool stopping() const { return stop_; }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UPnP IGD as a router (or another host of the network) presents it: it answers discovery with
// `location`, serves its description on `http` (naming `url_base` as where to control it when set),
// and answers control requests there with `outside` as its outside address. It records the requests
// it hears ("M-SEARCH", "GET /rootDesc.xml", "GetExternalIPAddress", "AddPortMapping", ...).
class ScriptedIgd {
 public:
  ScriptedIgd(const std::string& ns, std::string location, tcp_endpoint_t http, std::string outside,
              std::string url_base = {})
      : location_(std::move(location)), outside_(std::move(outside)), url_base_(std::move(url_base)) {
    http_ = std::make_unique<NsThread>(ns, [this, http](NsThread& t) { serve_http(t, http); });
    ssdp_ = std::make_unique<NsThread>(ns, [this](NsThread& t) { serve_ssdp(t); });
    // Both listen once their threads run: wait for them to say so.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return listening_ == 2; });
  }
  ~ScriptedIgd() {
    ssdp_.reset();
    http_.reset();
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  bool heard(const std::string& what) {
    auto all = heard();
    return std::find(all.begin(), all.end(), what) != all.end();
  }

 private:
  void listening() {
    {
      std::lock_guard lock(mu_);
      ++listening_;
    }
    cv_.notify_all();
  }
  void serve_ssdp(NsThread& t) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1900);
    ip_mreqn group{};
    inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(if_nametoindex(kLan));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      ADD_FAILURE() << "the scripted IGD couldn't listen for discovery: " << std::strerror(errno);
    listening();
    while (!t.stopping()) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      char in[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, in, sizeof in - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string request(in, static_cast<size_t>(n));
      if (request.rfind("M-SEARCH", 0) != 0) continue;
      {
        std::lock_guard lock(mu_);
        heard_.push_back("M-SEARCH");
      }
      std::smatch st;
      if (!std::regex_search(request, st, std::regex("\r\nST: *([^\r]*)\r\n", std::regex::icase))) continue;
      std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st[1].str() +
                           "\r\nUSN: uuid:00000000-0000-0000-0000-00000000a11e::" + st[1].str() +
                           "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 scripted/1\r\nLOCATION: " + location_ + "\r\n\r\n";
      ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(fd);
  }
  void serve_http(NsThread& t, tcp_endpoint_t at) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(at.second);
    inet_pton(AF_INET, at.first.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0)
      ADD_FAILURE() << "the scripted IGD couldn't listen on " << at.first << ": " << std::strerror(errno);
    listening();
    while (!t.stopping()) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
    ::close(fd);
  }
  // One request, whole (its headers and Content-Length's body), and its answer.
  void answer(int c) {
    std::string request;
    char buf[4096];
    size_t body_at = std::string::npos, length = 0;
    while (true) {
      if (body_at != std::string::npos && request.size() >= body_at + length) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
      if (body_at == std::string::npos && request.find("\r\n\r\n") != std::string::npos) {
        body_at = request.find("\r\n\r\n") + 4;
        std::smatch m;
        if (std::regex_search(request, m, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase)))
          length = std::stoul(m[1].str());
      }
    }
    std::string type = "text/xml", body;
    int status = 200;
    std::smatch action;
    if (request.rfind("GET /rootDesc.xml ", 0) == 0) {
      std::lock_guard lock(mu_);
      heard_.push_back("GET /rootDesc.xml");
      body = description();
    } else if (std::regex_search(request, action, std::regex("\r\nSOAPAction: *\"?[^#\r]*#([A-Za-z]+)", std::regex::icase))) {
      const std::string name = action[1].str();
      {
        std::lock_guard lock(mu_);
        heard_.push_back(name);
      }
      std::string fields;
      if (name == "GetStatusInfo")
        fields = "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                 "</NewLastConnectionError><NewUptime>1000</NewUptime>";
      else if (name == "GetExternalIPAddress")
        fields = "<NewExternalIPAddress>" + outside_ + "</NewExternalIPAddress>";
      else if (name != "AddPortMapping" && name != "DeletePortMapping")
        status = 500;
      body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
      if (status == 200)
        body += "<u:" + name + "Response xmlns:u=\"" + kService + "\">" + fields + "</u:" + name + "Response>";
      else
        body += "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
                "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>401</errorCode><errorDescription>Invalid "
                "Action</errorDescription></UPnPError></detail></s:Fault>";
      body += "</s:Body></s:Envelope>\r\n";
    } else {
      status = 404;
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: " + type + "\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }
  std::string description() const {
    std::string base = url_base_.empty() ? "" : "<URLBase>" + url_base_ + "</URLBase>";
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion>" +
           base +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<friendlyName>scripted</friendlyName><UDN>uuid:00000000-0000-0000-0000-00000000a11e</UDN><deviceList>"
           "<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
           "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
           "<serviceList><service><serviceType>" +
           std::string(kService) +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn"
           "</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>"
           "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
  }

 public:
  static constexpr const char* kLan = "lan0";
  static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

 private:
  std::string location_, outside_, url_base_;
  std::mutex mu_;
  std::condition_variable cv_;
  int listening_ = 0;
  std::vector<std::string> heard_;
  std::unique_ptr<NsThread> http_, ssdp_;
};

// One namespace, one network (10.218.0.0/24 on lan0, a veth whose peer is left unused): this host at
// .2, its gateway at .1 and another host at .3, all three addresses its own so that the scripted
// devices can listen there.
class PortMapNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    if (run_cmd({"ip", "-V"}) != 0) GTEST_SKIP() << "the ip program is missing; skipped";
    ns_ = "zpm" + std::to_string(getpid() % 100000);
    if (run_cmd({"ip", "netns", "add", ns_}) != 0) GTEST_SKIP() << "network namespaces cannot be made here; skipped";
    made_ = true;
  }
  void TearDown() override {
    if (made_) run_cmd({"ip", "netns", "del", ns_});
  }
  void make_lan() {
    must({"ip", "-n", ns_, "link", "set", "lo", "up"});
    must({"ip", "-n", ns_, "link", "add", ScriptedIgd::kLan, "type", "veth", "peer", "name", "lan1"});
    for (auto a : {"10.218.0.2/24", "10.218.0.1/24", "10.218.0.3/24"})
      must({"ip", "-n", ns_, "addr", "add", a, "dev", ScriptedIgd::kLan});
    must({"ip", "-n", ns_, "link", "set", "lan1", "up"});
    must({"ip", "-n", ns_, "link", "set", ScriptedIgd::kLan, "up"});
    must({"ip", "-n", ns_, "route", "add", "239.0.0.0/8", "dev", ScriptedIgd::kLan});
  }
  void must(const std::vector<std::string>& argv) {
    if (run_cmd(argv, false) != 0) throw Error("command failed: " + argv[0] + " " + argv[1] + " " + argv[2]);
  }

  std::string ns_;
  bool made_ = false;
};

// A mapper asking by UPnP IGD alone, started in the namespace; what it tells, until it ends.
struct Mapper {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<udp::endpoint>> told;
  bool ended = false;
  detail::PortMapper mapper;

  Mapper(const std::string& ns, uint16_t port, const char* gateway)
      : mapper(port, options(gateway), [this](std::optional<udp::endpoint> at) { tell(at); }, [this] { end(); }) {
    // The mapper's threads are made by the one that starts it, and are in its namespace.
    std::thread([&] {
      enter(ns);
      mapper.start();
    }).join();
  }
  static detail::PortMapOptions options(const char* gateway) {
    detail::PortMapOptions o;
    o.pcp = o.natpmp = false;
    o.gateway = asio::ip::make_address_v4(gateway);
    // Discovery takes the answers that come within this wait, and a starved scripted device answers
    // late: lengthened, as the wait is a limit no case here means.
    o.upnp_discover = std::chrono::seconds(5);
    return o;
  }
  void tell(std::optional<udp::endpoint> at) {
    {
      std::lock_guard lock(mu);
      told.push_back(at);
    }
    cv.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  void stop() {
    mapper.stop();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
  }
};

// The mapper's last word on a mapping: made, or not made.
bool said_whether_mapped(const zn::test::StderrFile& log) {
  return zn::test::eventually([&] {
    auto text = log.text();
    return text.find(" mapped to ") != std::string::npos || text.find("UDP port 40123 is not mapped") != std::string::npos;
  });
}

// Devices that answer the discovery: one at the gateway is asked; one elsewhere on the network, a
// gateway's description that sends control elsewhere, and a gateway that names a loopback address
// as its outside one map nothing, and the log says why.
TEST_F(PortMapNetnsTest, OnlyTheGatewaysIgdIsAskedAndOnlyForAPublicAddress) {
  make_lan();
  // Public, of no special range.
  static constexpr const char* kPublic = "11.218.0.9";
  struct Case {
    const char* name;
    const char* at;        // where the device is
    const char* url_base;  // where its description says to control it ("": where it is)
    const char* outside;
    const char* says;  // the log's reason; nullptr: mapped
  };
  const Case cases[] = {
      {"the gateway's IGD", "10.218.0.1", "", kPublic, nullptr},
      {"an IGD on another host", "10.218.0.3", "", kPublic,
       "a UPnP device not at the gateway 10.218.0.1 is not asked: http://10.218.0.3:5000/rootDesc.xml"},
      {"the gateway's IGD controlled elsewhere", "10.218.0.1", "http://10.218.0.3:5000/", kPublic,
       "the gateway's UPnP IGD names another host to control it: http://10.218.0.3:5000/ctl/IPConn is not asked"},
      {"the gateway's IGD naming loopback", "10.218.0.1", "", "127.0.0.1",
       "UDP port 40123 is not mapped by UPnP IGD: the outside address the router names, 127.0.0.1:40123, is a "
       "loopback address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = c.at;
    ScriptedIgd igd(ns_, "http://" + at + ":5000/rootDesc.xml", {at, 5000}, c.outside, c.url_base);
    // The control URL's other host, listening too: it must hear nothing but the discovery.
    std::optional<ScriptedIgd> elsewhere;
    if (*c.url_base) elsewhere.emplace(ns_, "http://10.218.0.3:5000/unused.xml", tcp_endpoint_t{"10.218.0.3", 5000},
                                       c.outside);
    zn::test::StderrFile log;
    Mapper m(ns_, 40123, "10.218.0.1");
    ASSERT_TRUE(said_whether_mapped(log));
    const auto text = log.text();
    if (!c.says) {
      EXPECT_NE(text.find("UDP port 40123 mapped to " + std::string(kPublic) + ":40123 by UPnP IGD"), std::string::npos)
          << text;
      EXPECT_TRUE(igd.heard("AddPortMapping"));
      m.stop();
      EXPECT_TRUE(igd.heard("DeletePortMapping")) << "the mapping outlived the mapper";
      continue;
    }
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(" mapped to "), std::string::npos) << text;
    EXPECT_FALSE(igd.heard("AddPortMapping")) << "a mapping was asked for";
    // A host not the gateway hears the discovery (once per search, as often as a slow answer makes
    // the library search), nothing else.
    for (auto* other : {at != "10.218.0.1" ? &igd : nullptr, elsewhere ? &*elsewhere : nullptr})
      if (other)
        for (const auto& heard : other->heard()) EXPECT_EQ(heard, "M-SEARCH") << "a host not the gateway was asked";
    m.stop();
    std::lock_guard lock(m.mu);
    EXPECT_TRUE(std::all_of(m.told.begin(), m.told.end(), [](const auto& t) { return !t; })) << "an address was told";
  }
}

// UPnP's discovery where the multicast cannot go out (nothing but loopback, which is down): what the
// library says on standard error comes out as log lines ("[ms since the epoch] ...").
TEST_F(PortMapNetnsTest, WhatTheUpnpLibrarySaysOfAFailedDiscoveryIsLogged) {
  zn::test::StderrFile log;
  {
    Mapper m(ns_, 40123, "10.219.0.1");
    ASSERT_TRUE(zn::test::eventually([&] { return log.count("no router answered") > 0; }));
    m.stop();
  }
  const auto text = log.text();
  EXPECT_GT(log.count("Network is unreachable"), 0u) << "the library said nothing of its failure:\n" << text;
  std::istringstream lines(text);
  const std::regex logged("\\[[0-9]+\\] .*");
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_match(line, logged)) << "not a log line: " << line;
}

}  // namespace
}  // namespace zn::quic::test
