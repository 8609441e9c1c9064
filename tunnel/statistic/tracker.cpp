/*
 * Wraps stream and packet connections so that the bytes passing through are counted per connection
 * and, when push_to_manager is set, in the manager too. NewTCPTracker and NewUDPTracker build the
 * wrapper, whose constructor fills its info from the connection, metadata and rule, and then join
 * it to the manager. Reads count as download and writes as upload, after the inner call has
 * returned. Close leaves the manager before it closes the inner connection. The manager is held by
 * raw pointer and has to outlive its trackers.
 */
#include "tunnel/statistic/tracker.h"

#include "common/buf/buffer.h"
#include "tunnel/statistic/manager.h"

namespace tunnel::statistic {

std::atomic<std::shared_ptr<RequestHookFunc>> request_hook;

void SetRequestHook(RequestHookFunc hook) {
  // An empty hook is stored as a valid pointer to an empty function, which is why Join tests both.
  // A Join that has already loaded the old hook still finishes with it.
  request_hook.store(std::make_shared<RequestHookFunc>(std::move(hook)));
}

namespace {

// Proxied unless the innermost outbound is DIRECT; an empty chain counts as proxied.
bool IsProxied(const constant::Chain& chain) { return chain.empty() || chain.front() != "DIRECT"; }

void FillInfo(TrackerInfo& info, const constant::Connection& conn, constant::MetadataPtr metadata,
              const constant::RulePtr& rule, int64_t upload, int64_t download) {
  // Written into the shared record, so other holders of the pointer see it too. It has to come
  // before the move below, which leaves metadata null.
  metadata->RemoteDst = conn.RemoteDestination();
  info.UUID = common::utils::NewUUIDV4();
  info.Start = std::chrono::system_clock::now();
  info.Metadata = std::move(metadata);
  info.Chain = conn.Chains();
  info.ProviderChain = conn.ProviderChains();
  info.UploadTotal.store(upload);
  info.DownloadTotal.store(download);
  // A null rule leaves Rule and RulePayload as they are.
  if (rule) {
    info.Rule = std::string(constant::String(rule->RuleType()));
    info.RulePayload = rule->Payload();
  }
}

nlohmann::ordered_json ChainJSON(const constant::Chain& c) {
  // Starts as an array, so an empty chain gives [] and not null.
  auto j = nlohmann::ordered_json::array();
  for (const auto& s : c) j.push_back(s);
  return j;
}

}  // namespace

nlohmann::ordered_json TrackerInfo::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = UUID.String();
  j["metadata"] = Metadata ? Metadata->ToJSON() : nlohmann::ordered_json();
  j["upload"] = UploadTotal.load();
  j["download"] = DownloadTotal.load();
  j["start"] = constant::FormatRFC3339Nano(Start);
  j["chains"] = ChainJSON(Chain);
  j["providerChains"] = ChainJSON(ProviderChain);
  j["rule"] = Rule;
  j["rulePayload"] = RulePayload;
  return j;
}

tcpTracker::tcpTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                       const constant::RulePtr& rule, int64_t upload_total, int64_t download_total,
                       bool push_to_manager)
    : ForwardingStream(std::move(conn)), manager_(manager), push_to_manager_(push_to_manager) {
  // Uses conn_ because conn has been moved from. FillInfo has to run first: IsProxied reads the
  // chain it stores, and the pushes below need the resulting flag.
  FillInfo(info_, *conn_, std::move(metadata), rule, upload_total, download_total);
  proxied_.store(IsProxied(info_.Chain));
  if (push_to_manager_) {
    // The starting counts are already in info_, so they go straight to the manager; CountUpload
    // would add them to info_ a second time.
    if (upload_total > 0) manager_->PushUploaded(upload_total, proxied_.load());
    if (download_total > 0) manager_->PushDownloaded(download_total, proxied_.load());
  }
}

void tcpTracker::CountUpload(int64_t n) {
  if (n <= 0) return;
  // The flag is read on each call, so bytes are classed by the chain as it stands now; bytes
  // counted earlier are not moved when the chain changes.
  if (push_to_manager_) manager_->PushUploaded(n, proxied_.load(std::memory_order_relaxed));
  info_.UploadTotal.fetch_add(n, std::memory_order_relaxed);
}

void tcpTracker::CountDownload(int64_t n) {
  if (n <= 0) return;
  if (push_to_manager_) manager_->PushDownloaded(n, proxied_.load(std::memory_order_relaxed));
  info_.DownloadTotal.fetch_add(n, std::memory_order_relaxed);
}

common::net::Task<common::Result<size_t>> tcpTracker::Read(std::span<uint8_t> buf) {
  auto r = co_await conn_->Read(buf);
  // Counts the bytes received, not the size of buf: 512 bytes read into 2048 count as 512.
  if (r) CountDownload(static_cast<int64_t>(*r));
  co_return r;
}

common::net::Task<common::Result<size_t>> tcpTracker::Write(std::span<const uint8_t> buf) {
  auto r = co_await conn_->Write(buf);
  if (r) CountUpload(static_cast<int64_t>(*r));
  co_return r;
}

common::net::Task<common::Result<void>> tcpTracker::ReadBuffer(common::buf::Buffer& buffer) {
  const size_t before = buffer.Len();
  auto r = co_await conn_->ReadBuffer(buffer);
  // Counts the growth of the buffer, whatever the result, so bytes that arrived before an error
  // are included and earlier content is not: 100 bytes before and 612 after count as 512.
  CountDownload(static_cast<int64_t>(buffer.Len()) - static_cast<int64_t>(before));
  co_return r;
}

common::net::Task<common::Result<void>> tcpTracker::WriteBuffer(common::buf::Buffer& buffer) {
  // The length is taken before the write, because the inner connection may consume the buffer. A
  // failed write counts nothing.
  const auto n = static_cast<int64_t>(buffer.Len());
  auto r = co_await conn_->WriteBuffer(buffer);
  if (r) CountUpload(n);
  co_return r;
}

void tcpTracker::AppendToChains(const constant::ProxyAdapter& adapter) {
  conn_->AppendToChains(adapter);
  // Computed from the inner connection's updated chain. An empty chain counts as proxied, so
  // adding DIRECT to it turns the flag off.
  proxied_.store(IsProxied(conn_->Chains()));
}

common::Result<void> tcpTracker::Close() {
  // Leaving first means that a connection being closed is no longer found by id. manager_ is
  // needed here even when push_to_manager_ is off, so it must not be null.
  manager_->Leave(*this);
  return conn_->Close();
}

common::net::CopyObserver tcpTracker::UploadObserver() {
  // The observer carries a raw pointer, so the tracker has to outlive the copy that uses it. Bytes
  // reported here must not also pass through Write, or they would count twice.
  return {[](void* t, size_t n) { static_cast<tcpTracker*>(t)->CountUpload(static_cast<int64_t>(n)); }, this};
}

common::net::CopyObserver tcpTracker::DownloadObserver() {
  return {[](void* t, size_t n) { static_cast<tcpTracker*>(t)->CountDownload(static_cast<int64_t>(n)); },
          this};
}

udpTracker::udpTracker(constant::PacketConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                       const constant::RulePtr& rule, int64_t upload_total, int64_t download_total,
                       bool push_to_manager)
    : conn_(std::move(conn)), manager_(manager), push_to_manager_(push_to_manager) {
  // As for streams, the info comes before the flag and the flag before the pushes.
  FillInfo(info_, *conn_, std::move(metadata), rule, upload_total, download_total);
  proxied_.store(IsProxied(info_.Chain));
  if (push_to_manager_) {
    if (upload_total > 0) manager_->PushUploaded(upload_total, proxied_.load());
    if (download_total > 0) manager_->PushDownloaded(download_total, proxied_.load());
  }
}

void udpTracker::CountUpload(int64_t n) {
  if (n <= 0) return;
  if (push_to_manager_) manager_->PushUploaded(n, proxied_.load(std::memory_order_relaxed));
  info_.UploadTotal.fetch_add(n, std::memory_order_relaxed);
}

void udpTracker::CountDownload(int64_t n) {
  if (n <= 0) return;
  if (push_to_manager_) manager_->PushDownloaded(n, proxied_.load(std::memory_order_relaxed));
  info_.DownloadTotal.fetch_add(n, std::memory_order_relaxed);
}

common::net::Task<common::Result<udpTracker::ReadResult>> udpTracker::ReadFrom(std::span<uint8_t> buf) {
  auto r = co_await conn_->ReadFrom(buf);
  if (r) CountDownload(static_cast<int64_t>(r->n));
  co_return r;
}

common::net::Task<common::Result<udpTracker::WaitReadResult>> udpTracker::WaitReadFrom() {
  auto r = co_await conn_->WaitReadFrom();
  // There is no caller's buffer here, so the size of the returned data is the count.
  if (r) CountDownload(static_cast<int64_t>(r->data.size()));
  co_return r;
}

common::net::Task<common::Result<size_t>> udpTracker::WriteTo(std::span<const uint8_t> buf,
                                                              const common::net::Socksaddr& to) {
  auto r = co_await conn_->WriteTo(buf, to);
  // Counts the length the inner connection reports as sent, without address or header bytes.
  if (r) CountUpload(static_cast<int64_t>(*r));
  co_return r;
}

void udpTracker::AppendToChains(const constant::ProxyAdapter& adapter) {
  conn_->AppendToChains(adapter);
  proxied_.store(IsProxied(conn_->Chains()));
}

common::Result<void> udpTracker::Close() {
  manager_->Leave(*this);
  return conn_->Close();
}

std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                          int64_t upload_total, int64_t download_total,
                                          bool push_to_manager) {
  auto t = std::make_shared<tcpTracker>(std::move(conn), manager, std::move(metadata), rule, upload_total,
                                        download_total, push_to_manager);
  // Join takes a shared pointer to the finished tracker, which a constructor could not supply yet.
  // The request hook runs inside this call, before the caller receives t.
  manager->Join(t);
  return t;
}

std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                          int64_t upload_total, int64_t download_total,
                                          bool push_to_manager) {
  auto t = std::make_shared<udpTracker>(std::move(conn), manager, std::move(metadata), rule, upload_total,
                                        download_total, push_to_manager);
  // Joined whether or not it pushes, so a tracker that adds nothing to the totals is still listed.
  manager->Join(t);
  return t;
}

}  // namespace tunnel::statistic
