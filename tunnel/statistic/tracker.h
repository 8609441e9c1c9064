// Tracked connections: every outbound connection the dispatcher, the DNS dialer or a proxy dialer
// opens is wrapped in a tracker that counts its bytes, records its route and stays listed in the
// traffic manager until it is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/net/conn_wrappers.h"
#include "common/net/relay.h"
#include "common/utils/uuid.h"
#include "constant/interfaces.h"
#include "constant/rule_iface.h"

namespace tunnel::statistic {

class Manager;

struct TrackerInfo {
  common::utils::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;
  std::string RulePayload;

  // {"id", "metadata", "upload", "download", "start", "chains", "providerChains", "rule", "rulePayload"}
  nlohmann::ordered_json ToJSON() const;
};

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  virtual constant::Chain Chains() const = 0;
  // Leaves the manager, then closes the connection.
  virtual common::Result<void> Close() = 0;
  virtual std::string ID() const = 0;
  virtual const TrackerInfo& Info() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

class tcpTracker final : public common::net::ForwardingStream<constant::Conn>, public Tracker {
 public:
  tcpTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
             const constant::RulePtr& rule, int64_t upload_total, int64_t download_total,
             bool push_to_manager);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }
  // Copies go through the tracker so that every byte is counted.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  void AppendToChains(const constant::ProxyAdapter& adapter) override;
  constant::Chain Chains() const override { return conn_->Chains(); }
  common::Result<void> Close() override;
  std::string ID() const override { return info_.UUID.String(); }
  const TrackerInfo& Info() const override { return info_; }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  // A relay may bypass the tracker to reach the connection under it (Inner(), so that it can
  // splice) as long as it counts through these: bytes written to that connection are uploaded, bytes
  // read from it downloaded. They point at the tracker, which must outlive the relay.
  common::net::CopyObserver UploadObserver();
  common::net::CopyObserver DownloadObserver();

 private:
  void CountUpload(int64_t n);
  void CountDownload(int64_t n);

  TrackerInfo info_;
  Manager* manager_;
  bool push_to_manager_;
  std::atomic<bool> proxied_;
};

class udpTracker final : public constant::PacketConn, public Tracker {
 public:
  udpTracker(constant::PacketConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
             const constant::RulePtr& rule, int64_t upload_total, int64_t download_total,
             bool push_to_manager);

  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<WaitReadResult>> WaitReadFrom() override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }
  common::net::PacketConn* Upstream() override { return conn_.get(); }
  common::net::Task<common::Result<void>> ResolveUDP(common::Context ctx,
                                                     constant::Metadata& metadata) override {
    return conn_->ResolveUDP(std::move(ctx), metadata);
  }

  void AppendToChains(const constant::ProxyAdapter& adapter) override;
  constant::Chain Chains() const override { return conn_->Chains(); }
  common::Result<void> Close() override;
  std::string ID() const override { return info_.UUID.String(); }
  const TrackerInfo& Info() const override { return info_; }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

 private:
  void CountUpload(int64_t n);
  void CountDownload(int64_t n);

  constant::PacketConnPtr conn_;
  TrackerInfo info_;
  Manager* manager_;
  bool push_to_manager_;
  std::atomic<bool> proxied_;
};

// Both constructors join the manager before they return.
std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                          int64_t upload_total, int64_t download_total, bool push_to_manager);
std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                          int64_t upload_total, int64_t download_total, bool push_to_manager);

// Called by Join with every new tracker, on the creating task; set once at start-up.
using RequestHookFunc = std::function<void(const TrackerPtr&)>;
void SetRequestHook(RequestHookFunc hook);

}  // namespace tunnel::statistic
