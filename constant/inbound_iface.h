// The inbound side of the engine's interfaces: what listeners hand their traffic to, the datagram
// records that travel through the UDP path, and the NAT table of UDP flows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/net/addr.h"
#include "common/net/bufio.h"
#include "common/net/conn.h"
#include "constant/interfaces.h"
#include "constant/metadata.h"

namespace constant {

// A random identifier of a connection or query (UUID version 4).
using ContextID = std::array<uint8_t, 16>;

// One received datagram.
class UDPPacket {
 public:
  virtual ~UDPPacket() = default;
  // The payload; valid until Drop.
  virtual std::span<uint8_t> Data() = 0;
  // Releases the payload's buffer; called exactly once by the packet's last holder.
  virtual void Drop() = 0;
  // The client's address (the datagram's source).
  virtual common::net::Addr LocalAddr() const = 0;
  // Sends a reply to this packet's client; `from` is the source the reply must show.
  virtual Task<Result<size_t>> WriteBack(std::span<const uint8_t> data, const common::net::Addr& from) = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Optional face of a UDPPacket: the local address it arrived on.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual common::net::Addr InAddr() const = 0;
};

// The reply operation alone (the face named after its one operation).
class WriteBackIface {
 public:
  virtual ~WriteBackIface() = default;
  virtual Task<Result<size_t>> WriteBack(std::span<const uint8_t> data, const common::net::Addr& from) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBackIface>;

// The replaceable reply target of one UDP flow: replies go to the latest target, which may be
// replaced while replies are being written.
class WriteBackProxy : public WriteBackIface {
 public:
  virtual void UpdateWriteBack(WriteBackPtr target) = 0;
};

// A UDPPacket with its flow key and record.
class PacketAdapter : public UDPPacket {
 public:
  // The flow key, computed once from the client's address.
  virtual const std::string& Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Wraps a packet with its record; the key is the text of the packet's LocalAddr at this moment.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// The sender of one NAT table entry.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers that the requested destination was sent to the rewritten record's DstIP, and the
  // reverse; the first mapping of each key stays.
  virtual void AddMapping(const constant::Metadata& requested, const constant::Metadata& rewritten) = 0;
  // Stops the sender and drops every queued packet.
  virtual void Close() = 0;
  virtual Task<Result<void>> DoSniff(MetadataPtr metadata) = 0;
  // Runs until Close: each queued packet points the reply target at its WriteBack and is sent.
  virtual Task<void> Process(PacketConnPtr conn, std::shared_ptr<WriteBackProxy> proxy) = 0;
  // The address the client sent to, for the source of a reply; unmapped addresses unchanged.
  virtual common::IP RestoreReadFrom(const common::IP& from) const = 0;
  // Queues without waiting; a closed sender or a full queue (128 packets) drops the packet.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The table of UDP flows. The per-remote socket operations have no caller in this system.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& lkey, const std::string& rkey,
                               common::net::PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& lkey, const std::string& rkey) = 0;
  virtual void DeleteLockForLocalConn(const std::string& lkey, const std::string& rkey) = 0;
  virtual common::net::PacketConnPtr GetForLocalConn(const std::string& lkey, const std::string& rkey) = 0;
  // The flow's sender; `maker` runs at most once per key even under concurrent calls.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  virtual std::pair<std::shared_ptr<void>, bool> GetOrCreateLockForLocalConn(const std::string& lkey,
                                                                             const std::string& rkey) = 0;
  // Visits the flow's per-remote sockets until the visitor returns false.
  virtual void RangeForLocalConn(
      const std::string& lkey,
      const std::function<bool(const std::string& rkey, const common::net::PacketConnPtr& conn)>&
          visitor) = 0;
};

// An accepted TCP connection as the dispatcher holds it.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  virtual common::net::BufferedConnPtr Conn() const = 0;
  virtual ContextID ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};

// What every listener is given.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Owns the connection and serves it to the end on the calling task.
  virtual Task<void> HandleTCPConn(common::net::ConnPtr conn, MetadataPtr metadata) = 0;
  // Never waits: queues the packet for its flow's worker or drops it.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual constant::NatTable* NatTable() = 0;
};

// The settings of one listener; a listener whose settings are Equal to new ones keeps running.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The addresses listened on, joined by ",".
  virtual std::string Address() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::shared_ptr<const InboundConfig> Config() const = 0;
  // Starts accepting and hands every connection and packet to the tunnel. A failure leaves nothing
  // of this call listening.
  virtual Task<Result<void>> Listen(Tunnel& tunnel) = 0;
  virtual std::string Name() const = 0;
  // The configured address with each port ("ip:port", joined by ","); port 0 when none.
  virtual std::string RawAddress() const = 0;
};

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<common::net::Addr> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Config() const = 0;
};

}  // namespace constant
