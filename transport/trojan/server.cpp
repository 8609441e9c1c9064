/*
 * Reads a header or a request by running a decoder over the bytes so far: it fails, yields a value
 * or names the total it needs, and just the missing bytes are then read, so the stream stops right
 * behind the value.
 */
#include "transport/trojan/server.h"

#include <vector>

#include "transport/socks5/stream.h"

namespace transport::trojan {

common::net::Task<common::Result<Header>> ReadHeader(common::net::Conn& conn) {
  std::vector<uint8_t> have;
  have.reserve(kMaxHeaderSize);
  for (;;) {
    auto d = DecodeHeader(have);
    if (!d) co_return common::Fail(d.error());
    if (d->value) co_return std::move(*d->value);
    const size_t at = have.size();
    // `need` counts from the start, so the read fills the new tail from `at`.
    have.resize(d->need);
    auto r = co_await socks5::ReadFull(conn, std::span(have).subspan(at));
    if (!r) co_return common::Fail(r.error());
  }
}

common::net::Task<common::Result<Request>> ReadRequest(common::net::Conn& conn, bool in_mux) {
  std::vector<uint8_t> have;
  have.reserve(1 + socks5::MaxAddrLen + 2);
  for (;;) {
    auto d = DecodeRequest(have, in_mux);
    if (!d) co_return common::Fail(d.error());
    if (d->value) co_return std::move(*d->value);
    const size_t at = have.size();
    have.resize(d->need);
    auto r = co_await socks5::ReadFull(conn, std::span(have).subspan(at));
    if (!r) co_return common::Fail(r.error());
  }
}

}  // namespace transport::trojan
