#include "transport/shadowsocks/method/request.h"

#include "transport/socks5/addr.h"

namespace transport::shadowsocks::method {

using common::Result;
using common::net::Task;

Result<std::vector<uint8_t>> EncodeDestination(const common::net::Socksaddr& dest) {
  if (dest.IsIP()) {
    auto a = socks5::AddrFromStdAddrPort(dest.addr.Unmap(), dest.port);
    return std::vector<uint8_t>(a.Bytes().begin(), a.Bytes().end());
  }
  if (!dest.IsFqdn() || dest.fqdn.size() > 255) return common::Fail("shadowsocks: bad address");
  std::vector<uint8_t> out;
  out.reserve(dest.fqdn.size() + 4);
  out.push_back(socks5::AtypDomainName);
  out.push_back(static_cast<uint8_t>(dest.fqdn.size()));
  out.insert(out.end(), dest.fqdn.begin(), dest.fqdn.end());
  out.push_back(static_cast<uint8_t>(dest.port >> 8));
  out.push_back(static_cast<uint8_t>(dest.port));
  return out;
}

Result<Destination> DecodeDestination(std::span<const uint8_t> b) {
  auto view = socks5::SplitAddr(b);
  if (!view) return common::Fail("shadowsocks: bad address");
  auto addr = socks5::DecodeAddr(*view);
  if (!addr) return common::Fail("shadowsocks: bad address");
  return Destination{std::move(*addr), view->size()};
}

Task<Result<size_t>> EarlyRequestConn::Write(std::span<const uint8_t> buf) {
  if (sent_) co_return co_await conn_->Write(buf);
  if (!header_) co_return common::Fail(header_.error());
  std::vector<uint8_t> first = *header_;
  first.insert(first.end(), buf.begin(), buf.end());
  auto wrote = co_await conn_->Write(first);
  if (!wrote) co_return common::Fail(wrote.error());
  sent_ = true;
  header_->clear();
  co_return buf.size();
}

Task<Result<void>> EarlyRequestConn::WriteBuffer(common::buf::Buffer& buffer) {
  return common::net::Conn::WriteBuffer(buffer);
}

Task<Result<void>> EarlyRequestConn::CloseWrite() {
  if (!sent_) {
    // A stream closed before any payload still names its destination.
    auto wrote = co_await Write({});
    if (!wrote) co_return common::Fail(wrote.error());
  }
  co_return co_await conn_->CloseWrite();
}

}  // namespace transport::shadowsocks::method
