/*
 * Runs sessions over the two ends of a connected stream pair. Sessions builds a client and a
 * server with mirrored tables and crossed keys; the tests use it for bulk transfer, and the shared
 * connection contract suite is instantiated with it. Two further tests set up the ends by hand,
 * one to tamper with a sealed record and one to give the server a wrong key.
 */
#include "transport/sudoku/session_conn.h"

#include <gtest/gtest.h>

#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace transport::sudoku {
namespace {

// A function-local static lives until the program ends, which meets the rule that tables outlive
// the sessions pointing to them.
const Table& UpTable() {
  static const TablePtr t = *NewTableWithCustom("session test", "up_ascii_down_entropy", "");
  return *t;
}

const std::vector<uint8_t> kC2S(32, 0x11);
const std::vector<uint8_t> kS2C(32, 0x22);

}  // namespace

// A client and a server session over the two ends of one stream: plain uplink, packed downlink.
struct Sessions {
  static testkit::StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b,
                                  std::string method = "aes-128-gcm", bool packed = true) {
    const Table& up = UpTable();
    const Table& down = up.Opposite();
    // What one end writes with, the other reads with, in both table and form. The packed argument
    // changes the downlink alone; the uplink stays plain.
    SessionConn::Options client{&up, false, &down, packed, 5, 15, method};
    SessionConn::Options server{&down, packed, &up, false, 5, 15, method};
    auto c = *SessionConn::Create(std::move(a), client, kC2S, kS2C);
    auto s = *SessionConn::Create(std::move(b), server, kS2C, kC2S);
    return {c, s};
  }
};

namespace {

// Read may return fewer bytes than asked for, so this loops until out is full. A stream that ends
// early comes back as the error of the failing read.
common::net::Task<common::Result<void>> ReadExactly(common::net::Conn& c, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await c.Read(out.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    got += *n;
  }
  co_return common::Result<void>{};
}

// The server's writes cross the 32 MiB rekey on the packed downlink; the other forms carry less.
TEST(SudokuSession, DownlinkBulkAcrossARekey) {
  struct Case {
    const char* method;
    bool packed;
    size_t size;
  };
  for (auto [method, packed, size] :
       {Case{"aes-128-gcm", true, 33 << 20}, Case{"chacha20-poly1305", false, 4 << 20},
        Case{"none", false, 4 << 20}}) {
    boost::asio::io_context io;
    auto [a, b] = testkit::ConnPair(io);
    auto pair = Sessions::Pair(a, b, method, packed);
    std::vector<uint8_t> data(size);
    // The second term shifts the pattern every 4096 bytes. With i * 131 alone it would repeat
    // every 256 bytes, and a lost or doubled block of that length could go unnoticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    auto writer = [](common::net::ConnPtr c, const std::vector<uint8_t>& d) -> common::net::Task<void> {
      // The step is no multiple of a record's plaintext, so full and short records alternate on
      // the stream.
      for (size_t off = 0; off < d.size(); off += 100000) {
        auto w = co_await c->Write(std::span(d).subspan(off, std::min<size_t>(100000, d.size() - off)));
        EXPECT_TRUE(w);
      }
    };
    // The writer runs beside the reader on the same io_context; a bulk write awaited first could
    // stall once the socket buffers are full.
    boost::asio::co_spawn(io, writer(pair.peer, data), boost::asio::detached);
    std::vector<uint8_t> got(data.size());
    auto r = testkit::RunTask(io, ReadExactly(*pair.conn, got));
    ASSERT_TRUE(r) << method << ": " << r.error().Text();
    EXPECT_TRUE(got == data) << method;
  }
}

// Records that arrive together with a tampered one are read first, into a buffer too small for one
// record and into one that takes several; the tampered record then fails the read, and keeps failing it.
TEST(SudokuSession, GoodRecordsComeBeforeATamperedOne) {
  const Table& up = UpTable();
  const Table& down = up.Opposite();
  const auto plain = [] {
    std::vector<uint8_t> v(3 * 65507);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    return v;
  }();
  // 1000 bytes forces records to be opened in place. 256 << 10 takes two records straight into the
  // buffer, 131014 bytes, and meets the bad third one while it already has data to return.
  for (size_t read_size : {size_t{1000}, size_t{256 << 10}}) {
    boost::asio::io_context io;
    auto [a, b] = testkit::ConnPair(io);
    SessionConn::Options client{&up, false, &down, true, 0, 0, "aes-128-gcm"};
    auto c = *SessionConn::Create(a, client, kC2S, kS2C);
    // The server side is built from its parts, because the record has to be altered between
    // sealing and encoding.
    auto tx = *RecordSender::Create("aes-128-gcm", kS2C);
    Bytes records;
    ASSERT_TRUE(tx.Seal(plain, records));
    // A full record takes 65537 bytes here, so the third starts at 131074 and the flipped bit is
    // in byte 131174.
    records[2 * 65537 + 100] ^= 1;  // in the third record's ciphertext
    std::vector<uint8_t> wire;
    PackedEncoder(down, 5, 15).Encode(records, wire);
    ASSERT_TRUE(testkit::RunTask(io, b->Write(wire)));
    std::vector<uint8_t> got, buf(read_size);
    common::Result<size_t> r;
    for (;;) {
      r = testkit::RunTask(io, c->Read(buf));
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    ASSERT_EQ(got.size(), 2 * 65507u) << read_size;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
    EXPECT_TRUE(r.error().Text().starts_with("decryption failed")) << r.error().Text();
    auto again = testkit::RunTask(io, c->Read(buf));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), r.error().Text());
  }
}

TEST(SudokuSession, WrongKeyFailsTheRead) {
  boost::asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  const Table& up = UpTable();
  SessionConn::Options client{&up, false, &up.Opposite(), true, 0, 0, "aes-128-gcm"};
  SessionConn::Options server{&up.Opposite(), true, &up, false, 0, 0, "aes-128-gcm"};
  auto c = *SessionConn::Create(a, client, kC2S, kS2C);
  // The client seals with kC2S but this end opens with kS2C, so the mismatch shows on the first
  // record.
  auto s = *SessionConn::Create(b, server, kS2C, kS2C);
  const std::vector<uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(testkit::RunTask(io, c->Write(hello)));
  std::vector<uint8_t> buf(3);
  auto r = testkit::RunTask(io, s->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("decryption failed")) << r.error().Text();
}

}  // namespace
}  // namespace transport::sudoku

namespace testkit {
// Typed suites are instantiated in the namespace that registers them, hence the return to testkit.
INSTANTIATE_TYPED_TEST_SUITE_P(SudokuSession, ConnContract,
                               ::testing::Types<OverTcpPair<transport::sudoku::Sessions>>);
}  // namespace testkit
