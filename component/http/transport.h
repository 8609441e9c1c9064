// Optional faces of an HTTP client transport, which a shutdown (CloseTransport) looks for.
#pragma once

namespace component::http {

class Transport {
 public:
  virtual ~Transport() = default;
};

// A transport that keeps idle connections and can close them.
class IdleCloser {
 public:
  virtual ~IdleCloser() = default;
  virtual void CloseIdleConnections() = 0;
};

// A transport that can be closed as a whole.
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual void CloseTransport() = 0;
};

}  // namespace component::http
