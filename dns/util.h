// Message helpers of the resolver and the upstream clients: address lists and log forms of answers,
// TTL edits, the empty reply, the client-subnet option, and asking a group of upstreams at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/netip.h"
#include "dns/client.h"

namespace dns {

extern const common::Error ErrAllDNSRequestsFailed;  // "all DNS requests failed"

// "example.com.\tIN\tA": owner name, class and type as a zone file writes them.
std::string QuestionString(const lib::dns::Question& q);
// The cache and single-flight key: name as received (letter case kept), class and type.
std::string QuestionKey(const lib::dns::Question& q);
// The first question's name without trailing dots; "" without a question.
std::string MsgDomain(const Msg& m);

// An address question: class IN and type A, AAAA or CNAME.
bool isIPRequest(const lib::dns::Question& q);

// The A and AAAA addresses of the answer section in order (by address length, IPv4-mapped unmapped).
std::vector<common::IP> msgToIP(const Msg& m);
// "[192.0.2.1 192.0.2.2] A", or for an HTTPS question "[alpn:h2,h3;pn:x;ipv4hint] HTTPS".
std::string msgToLogString(const Msg& m);
std::string msgToHTTPSRRInfo(const Msg& m);

// The smallest TTL of the records; 0 for none.
uint32_t minimalTTL(const std::vector<lib::dns::RR>& records);
void updateTTL(std::vector<lib::dns::RR>& records, uint32_t ttl);
void updateMsgTTL(Msg& m, uint32_t ttl);
void setMsgTTL(Msg& m, uint32_t ttl);

// A reply to `query` with no records: NOERROR, authoritative, recursion available.
Msg handleMsgWithEmptyAnswer(const Msg& query);

// Adds (or, with `override`, replaces) the client-subnet option of the OPT record; true when written.
bool setEdns0Subnet(Msg& m, const common::Prefix& prefix, bool override);

struct BatchResult {
  Result<Msg> msg;
  bool cache = true;  // false when the answer came from an rcode client
};
// Asks every client at once under `ctx` limited to 5 s; the first good answer wins. An unwrapped
// rcode client answers at once and ends the race.
Task<BatchResult> batchExchange(Context ctx, std::vector<dnsClientPtr> clients, Msg m);

// The public name of the first configuration of an ECHConfigList, or nothing when the list does not
// parse into one.
std::optional<std::string> ECHPublicName(std::span<const uint8_t> config_list);

}  // namespace dns
