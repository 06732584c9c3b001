// zephanor-relay: the relay and address-lookup server that endpoints use when they cannot reach
// each other directly. Plain TCP by default (http:// relay URLs); TLS with --tls-cert/--tls-key
// (https:// relay URLs).

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <vector>

#include <charconv>
#include <chrono>
#include <string_view>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "quic/server/relay_server.hpp"
#include "rt/error.hpp"

// Reads the command line into a listen address, TLS paths and a RelayServerOptions, checks them,
// then runs one RelayServer on a single io_context until SIGINT or SIGTERM. Options are filled in
// completely before the server is built from them, and the bound endpoint and URL list are read
// back only after start(). Option mistakes caught while scanning arguments exit with 2; later
// failures are thrown, caught at the bottom and exit with 1. The startup line goes to stdout, log
// lines and errors to stderr.
int main(int argc, char** argv) {
  std::string listen = "0.0.0.0:3340";
  std::string cert, key;
  std::vector<std::string> urls;
  zn::quic::RelayServerOptions options;
  // A whole number of at least 1.
  auto count = [](std::string_view name, const std::string& text) {
    unsigned long n = 0;
    // from_chars takes no leading space or sign and stops at the first non-digit, so the end check
    // is what rejects "12x"; text without leading digits fails through ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || n == 0 || n > 1'000'000'000) {
      fmt::print(stderr, "Error: {} needs a whole number from 1 to 1000000000, not {}\n", name, text);
      std::exit(2);
    }
    return static_cast<size_t>(n);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances the loop's own index, so the value is not scanned again as an option. Whatever
    // comes next is taken, even if it starts with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "Error: {} needs a value\n", arg);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      listen = value();
    } else if (arg == "--tls-cert") {
      cert = value();
    } else if (arg == "--tls-key") {
      key = value();
    } else if (arg == "--url") {
      urls.push_back(value());
    } else if (arg == "--max-per-address") {
      options.max_per_address = count(arg, value());
    } else if (arg == "--lookups-per-client") {
      options.lookups_per_client = static_cast<double>(count(arg, value()));
      // The burst follows the rate: 30 lookups a second gives a burst of 150. Setting one without
      // the other would break the five seconds' worth promised in the help text.
      options.lookup_burst_client = 5 * options.lookups_per_client;
    } else if (arg == "--lookups-per-address") {
      options.lookups_per_address = static_cast<double>(count(arg, value()));
      options.lookup_burst_address = 5 * options.lookups_per_address;
    } else if (arg == "-h" || arg == "--help") {
      fmt::print("usage: zephanor-relay [--listen host:port] [--url URL]... [--tls-cert chain.pem --tls-key key.pem]\n"
                 "                      [--max-per-address N] [--lookups-per-client N] [--lookups-per-address N]\n"
                 "Relay server for zephanor-network endpoints (default --listen 0.0.0.0:3340).\n"
                 "--url names a URL clients dial the relay by (logins for other URLs are refused); needed\n"
                 "when listening on every address, else the listen address is the one URL.\n"
                 "--max-per-address: logged-in clients at once from one IP address, an IPv6 one's /64 counted\n"
                 "as one (default 1024: an office behind one NAT); one more is refused and told why.\n"
                 "Connections that have not logged in have 16 places of their own per address.\n"
                 "--lookups-per-client, --lookups-per-address: address lookups a second (defaults 20 and\n"
                 "200, bursts of five seconds' worth); past them a lookup is answered \"busy\".\n");
      return 0;
    } else {
      fmt::print(stderr, "Error: unknown option {}\n", arg);
      return 2;
    }
  }

  try {
    // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:3340" gives
    // "[::1]" and "3340", and the brackets are then dropped for make_address.
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) throw zn::Error("--listen needs host:port");
    std::string host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    asio::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) throw zn::Error(fmt::format("not an IP address: {}", host));
    // The default listen address is unspecified too, so starting with no options at all ends here.
    if (urls.empty() && addr.is_unspecified())
      throw zn::Error("--url is needed when listening on every address: the URLs clients dial the relay by");
    unsigned long port = 0;
    auto port_text = listen.substr(colon + 1);
    auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Port 0 passes: the system then picks a free port, which is why the startup line prints
    // local_endpoint() and not the text given.
    if (pec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
      throw zn::Error(fmt::format("not a port: {}", port_text));

    // Every client holds a descriptor: take all the system allows (the server keeps its client
    // limit below it).
    rlimit lim{};
    // Raises the soft limit to the hard one, before the server exists. A failure is ignored and
    // the process carries on with the limit it had.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }

    asio::io_context io;
    // Each line starts with the wall clock in milliseconds since the Unix epoch.
    options.log = [](std::string_view text) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      fmt::print(stderr, "[{}] {}\n", ms, text);
      std::fflush(stderr);
    };
    for (const auto& text : urls) {
      auto url = zn::quic::RelayUrl::parse(text);
      if (!url) throw zn::Error(fmt::format("not a relay URL: {}", text));
      options.urls.push_back(*url);
    }
    options.listen = asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(port));
    options.tls_cert = cert;
    options.tls_key = key;
    zn::quic::RelayServer server(io.get_executor(), options);
    server.start();
    auto at = server.local_endpoint();
    // A login names the URL it dialled, and any other name for this relay is refused: the start says
    // which names teams must use.
    const auto urls = server.urls();
    // Here urls is the server's own list, hiding the command-line vector of the same name, which
    // may be empty when a specific address is listened on.
    fmt::print("relay listening on {}:{} ({}, at most {} clients, {} from one address); teams must name it {} "
               "(`zephanor-network init <team> --relay {}`)\n",
               at.address().to_string(), at.port(), cert.empty() ? "plain" : "tls", server.max_clients(),
               options.max_per_address, zn::quic::typed_relay_urls(urls), urls.front().typed());
    // Stdout is fully buffered when it goes to a pipe or file, and io.run() blocks next, so
    // without the flush the line could stay unseen until exit.
    std::fflush(stdout);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Armed once, so a second signal does not start a second stop(). io.stop() waits until the
    // stop() coroutine has finished, and runs even if that threw, since its exception is ignored.
    // The captured references stay valid because io.run() blocks in this same scope.
    signals.async_wait([&](const asio::error_code&, int) {
      asio::co_spawn(io, server.stop(), [&](std::exception_ptr) { io.stop(); });
    });
    io.run();
  } catch (const std::exception& e) {
    // Takes the exception from the one being handled, so this call has to stay inside the catch
    // block.
    fmt::print(stderr, "Error: {}\n", zn::Error::from_current_exception().short_form());
    return 1;
  }
  return 0;
}
