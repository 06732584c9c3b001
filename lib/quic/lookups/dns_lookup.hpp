#pragma once
// An address lookup service resolving endpoints through DNS TXT records under an origin domain (the
// records are published there by the origin's own relay, not by this endpoint).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/lookup.hpp"

namespace zn::quic {

// The TXT strings published for an endpoint: "relay=<url>" and "addr=<ip>:<port>" ("[v6]:port").
// Strings of other forms, or that do not parse, are skipped; none at all gives nothing.
std::optional<AddrRecord> addr_record_from_txt(const std::vector<std::string>& txt);

// The DNS name of an endpoint's record under `origin`: "_zephanor." + its id in lower-case base32
// (52 characters, one label) + "." + origin.
std::string dns_record_name(const EndpointId& id, const std::string& origin);

// A blocking TXT query: the record's strings, or none.
using TxtQuery = std::function<std::vector<std::string>(const std::string& name)>;
// The system resolver's answer (res_nquery).
std::vector<std::string> system_txt_query(const std::string& name);

// Resolves through DNS under `origin`; publishes nothing. The query runs on a thread of its own, so
// a slow resolver never holds the endpoint's strand; past the deadline its answer is dropped.
std::shared_ptr<AddressLookup> dns_lookup(std::string origin, TxtQuery query = system_txt_query);

}  // namespace zn::quic
