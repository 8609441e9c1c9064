/*
 * Relays between the client connection and the tracker's inner connection while the tracker's
 * observers count, then closes the tracker.
 */
#include "tunnel/counted_relay.h"

#include "common/net/relay.h"

namespace tunnel {

common::net::Task<void> RelayTracked(common::net::BufferedConnPtr inbound,
                                     std::shared_ptr<statistic::tcpTracker> tracker) {
  common::net::RelayObservers observers;
  // Right is the outbound side, so bytes going there are upload.
  observers.to_right = tracker->UploadObserver();
  observers.to_left = tracker->DownloadObserver();
  co_await common::net::Relay(std::move(inbound), tracker->Inner(), observers);
  (void)tracker->Close();
}

}  // namespace tunnel
