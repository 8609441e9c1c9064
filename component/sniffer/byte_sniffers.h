// The TCP sniffers: the Host header of plain HTTP and the server name of a TLS ClientHello.
#pragma once

#include "component/sniffer/http.h"
#include "component/sniffer/sniffer.h"
#include "component/sniffer/tls.h"

namespace component::sniffer {

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  // "http1" for version 0, "http2" for 1; every HTTP sniffer is built with version 0.
  std::string Protocol() const override {
    switch (version_) {
      case 0:
        return "http1";
      case 1:
        return "http2";
      default:
        return "unknown";
    }
  }
  common::Result<std::string> SniffData(std::span<const uint8_t> data) const override {
    return SniffHTTP(data);
  }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::TCP; }

 private:
  uint8_t version_ = 0;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string Protocol() const override { return "tls"; }
  common::Result<std::string> SniffData(std::span<const uint8_t> data) const override {
    return SniffTLS(data);
  }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::TCP; }
};

}  // namespace component::sniffer
