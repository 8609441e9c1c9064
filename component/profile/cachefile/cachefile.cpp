/*
 * Keeps small persistent state in one LMDB file, sorted into named buckets: proxy choices, fake-IP
 * pairs, download ETags and subscription texts. Reads run on the calling thread in a short
 * read-only transaction and see the last commit. Writes are queued to one writer thread, which
 * commits what has piled up as one transaction and then hands each waiting task its verdict. If
 * the store can't be opened, the object can still be used: reads find nothing and writes report
 * success without storing. The ETag record is MessagePack.
 */
#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>
#include <vector>

#include "constant/path.h"
#include "log/log.h"

namespace component::profile::cachefile {

namespace asio = boost::asio;

using common::Error;
using common::Fail;
using common::Result;

// While false, SetSelected writes nothing and SelectedMap returns null; choices stored before stay
// in the file.
std::atomic<bool> StoreSelected{true};

namespace {

constexpr const char* kBuckets[] = {BucketSelected, BucketFakeip, BucketFakeip6, BucketETag,
                                    BucketSubscriptionInfo};
constexpr size_t kMapSize = size_t{1} << 30;  // address space only; the file grows with its content
constexpr auto kLockPoll = std::chrono::milliseconds(20);

const Error ErrLockTimeout("timeout");
const Error ErrBucketNotFound("bucket not found");

Error LmdbError(int rc) { return Error::WithDetail(mdb_strerror(rc), rc); }

// These codes mean that the file itself can't be used. Open deletes the cache just for them; other
// errors, such as a missing permission, leave it in place.
bool Damaged(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND;
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// LMDB keys are at most 511 bytes; a longer key (a long download URL) is stored under its digest.
MDB_val Key(MDB_env* env, std::string_view key, std::string& scratch) {
  if (key.size() <= static_cast<size_t>(mdb_env_get_maxkeysize(env))) return Val(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr);
  // The prefix takes 8 bytes and the digest 32, so a 600-byte URL becomes a 40-byte key. Byte 0xff
  // doesn't occur in UTF-8 text, which keeps these keys apart from readable ones. The result
  // points into `scratch`, so the caller must keep that alive as long as the key.
  scratch = "\xffsha256:";
  scratch.append(reinterpret_cast<const char*>(digest), n);
  return Val(scratch);
}

// Holds an exclusive lock on the store's lock file for the life of the process, so that a second
// engine on the same home directory waits and then fails instead of sharing the fake-IP state.
Result<int> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(common::FromErrorCode(errno, "open " + path));
  auto deadline = std::chrono::steady_clock::now() + FileLockTimeout;
  for (;;) {
    // Without LOCK_NB flock would block with no time limit; polling lets the deadline apply. The
    // lock is tried before the deadline is checked, so at least one attempt is made.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return Fail(common::FromErrorCode(err, "flock " + path));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Fail(ErrLockTimeout);
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Gives the raw address bytes, 4 for IPv4 and 16 for IPv6, used both as key and as value. An
// invalid address gives an empty string, which Put refuses as a key and which Get and Delete treat
// as absent.
std::string AddrBytes(const common::IP& ip) {
  if (!ip.IsValid()) return {};
  if (ip.Is4()) return std::string(ip.Bytes());
  return std::string(reinterpret_cast<const char*>(ip.Raw16().data()), 16);
}

}  // namespace

// Owns the LMDB environment, the lock descriptor and the writer thread. The bucket handles are
// filled in before the thread starts and not changed afterwards, so they are read without a lock;
// the queue and the stop flag are shared and need `mu`.
struct CacheFile::DB {
  MDB_env* env = nullptr;
  std::map<std::string, MDB_dbi, std::less<>> dbis;
  int lock_fd = -1;

  // `work` may be called twice, once in a shared transaction that is then given up and once alone,
  // so it must not have effects outside its transaction or move its captures away. `done` is
  // move-only because the asio handler inside it can't be copied.
  struct Pending {
    std::function<Result<void>(Txn&)> work;
    std::move_only_function<void(Result<void>)> done;  // hands the verdict to its awaiting task
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Pending> queue;  // guarded by `mu`
  bool stopping = false;      // guarded by `mu`
  std::thread writer;

  // The order matters: the writer must be joined before the environment it uses is closed, and the
  // file lock goes last so that another engine can't open the store while this one is still
  // closing.
  ~DB() {
    Stop();
    if (env) mdb_env_close(env);
    if (lock_fd >= 0) ::close(lock_fd);
  }

  void Start() {
    writer = std::thread([this] { WriterLoop(); });
  }

  // The writer finishes every write queued before it stops.
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_one();
    if (writer.joinable()) writer.join();
  }

  void Submit(Pending p) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(p));
    }
    cv.notify_one();
  }

  // Only the buckets opened with the store exist; any other name reads as missing.
  std::optional<MDB_dbi> Dbi(std::string_view bucket) const {
    auto it = dbis.find(bucket);
    if (it == dbis.end()) return std::nullopt;
    return it->second;
  }

  struct WriteTxn final : Txn {
    DB* db;
    MDB_txn* txn;
    WriteTxn(DB* d, MDB_txn* t) : db(d), txn(t) {}
    // Sees earlier writes of the same transaction, including those of works batched before this
    // one.
    std::optional<std::string> Get(std::string_view bucket, std::string_view key) override {
      auto dbi = db->Dbi(bucket);
      if (!dbi) return std::nullopt;
      std::string scratch;
      MDB_val k = Key(db->env, key, scratch), v;
      if (mdb_get(txn, *dbi, &k, &v) != 0) return std::nullopt;
      return std::string(View(v));
    }
    Result<void> Put(std::string_view bucket, std::string_view key, std::string_view value) override {
      if (key.empty()) return Fail(Error("key required"));
      auto dbi = db->Dbi(bucket);
      if (!dbi) return Fail(ErrBucketNotFound);
      std::string scratch;
      MDB_val k = Key(db->env, key, scratch), v = Val(value);
      if (int rc = mdb_put(txn, *dbi, &k, &v, 0)) return Fail(LmdbError(rc));
      return {};
    }
    Result<void> Delete(std::string_view bucket, std::string_view key) override {
      auto dbi = db->Dbi(bucket);
      if (key.empty() || !dbi) return {};
      std::string scratch;
      MDB_val k = Key(db->env, key, scratch);
      int rc = mdb_del(txn, *dbi, &k, nullptr);
      if (rc && rc != MDB_NOTFOUND) return Fail(LmdbError(rc));
      return {};
    }
    Result<void> DeleteBucket(std::string_view bucket) override {
      auto dbi = db->Dbi(bucket);
      if (!dbi) return {};
      // With 0, mdb_drop empties the bucket but keeps its handle, so the entry in `dbis` stays
      // usable.
      if (int rc = mdb_drop(txn, *dbi, 0)) return Fail(LmdbError(rc));
      return {};
    }
  };

  // One write transaction over all of `works`. Without `alone`, the first failing work aborts it and
  // nullopt comes back; alone, the single work's verdict (or the transaction's failure) does.
  std::optional<std::vector<Result<void>>> RunTogether(std::span<Pending> works, bool alone) {
    std::vector<Result<void>> results;
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(env, nullptr, 0, &txn)) {
      if (!alone) return std::nullopt;
      results.assign(works.size(), Result<void>(Fail(LmdbError(rc))));
      return results;
    }
    WriteTxn t(this, txn);
    for (auto& p : works) {
      results.push_back(p.work(t));
      // A batch of three whose second work fails is aborted here; the third isn't called, and
      // RunBatch then runs the three one by one.
      if (!results.back() && !alone) {
        mdb_txn_abort(txn);
        return std::nullopt;
      }
    }
    // mdb_txn_commit frees the transaction on failure too, so no abort follows.
    if (int rc = mdb_txn_commit(txn)) {
      if (!alone) return std::nullopt;
      results.assign(works.size(), Result<void>(Fail(LmdbError(rc))));
    }
    return results;
  }

  std::vector<Result<void>> RunBatch(std::vector<Pending>& batch) {
    if (batch.size() > 1) {
      if (auto together = RunTogether(batch, false)) return std::move(*together);
    }
    // Alone, each work gets its own verdict.
    std::vector<Result<void>> results;
    for (auto& p : batch) results.push_back(std::move(RunTogether({&p, 1}, true)->front()));
    return results;
  }

  // Every write queued while a transaction commits goes into the next one, in the order queued.
  void WriterLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      // Waking with an empty queue means stopping; a stop with writes still queued runs them
      // first.
      if (queue.empty()) return;
      std::vector<Pending> batch(std::make_move_iterator(queue.begin()),
                                 std::make_move_iterator(queue.end()));
      queue.clear();
      // Submit can go on queuing while the disk write runs.
      lock.unlock();
      auto results = RunBatch(batch);
      for (size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(results[i]));
      batch.clear();
      lock.lock();
    }
  }

  std::optional<std::string> Get(std::string_view bucket, std::string_view key) const {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) return std::nullopt;
    std::string scratch;
    MDB_val k = Key(env, key, scratch), v;
    std::optional<std::string> out;
    auto dbi = Dbi(bucket);
    // The view points into LMDB's map and is valid until the transaction ends, so it is copied
    // before the abort. Ending a read with abort loses nothing.
    if (dbi && !key.empty() && mdb_get(txn, *dbi, &k, &v) == 0) out = std::string(View(v));
    mdb_txn_abort(txn);
    return out;
  }

  std::optional<std::map<std::string, std::string>> All(std::string_view bucket) const {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) return std::nullopt;
    MDB_cursor* cur = nullptr;
    std::map<std::string, std::string> out;
    auto dbi = Dbi(bucket);
    if (dbi && mdb_cursor_open(txn, *dbi, &cur) == 0) {
      MDB_val k, v;
      for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
           rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
        out.emplace(View(k), View(v));
      mdb_cursor_close(cur);
    }
    mdb_txn_abort(txn);
    return out;
  }
};

namespace {

struct OpenFailure {
  Error error;
  bool damaged = false;
};

// Builds the store in steps; on a failure the half-built DB is destroyed on return, which closes
// its environment. The damaged flag tells Open whether a fresh file is worth trying.
std::expected<std::unique_ptr<CacheFile::DB>, OpenFailure> OpenStore(const std::string& path, int lock_fd) {
  auto db = std::make_unique<CacheFile::DB>();
  auto fail = [](int rc) { return std::unexpected(OpenFailure{LmdbError(rc), Damaged(rc)}); };
  if (int rc = mdb_env_create(&db->env)) return fail(rc);
  // Both limits must be set before mdb_env_open. Eight named databases leave room for three beyond
  // the five buckets.
  mdb_env_set_maxdbs(db->env, 8);
  mdb_env_set_mapsize(db->env, kMapSize);
  if (int rc = mdb_env_open(db->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666)) return fail(rc);
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(db->env, nullptr, 0, &txn)) return fail(rc);
  for (const char* name : kBuckets) {
    MDB_dbi dbi;
    if (int rc = mdb_dbi_open(txn, name, MDB_CREATE, &dbi)) {
      mdb_txn_abort(txn);
      return fail(rc);
    }
    db->dbis.emplace(name, dbi);
  }
  // The bucket handles become usable by other transactions once this one commits.
  if (int rc = mdb_txn_commit(txn)) return fail(rc);
  // The lock descriptor changes owner here, after the last step that reports a failure; until then
  // it stays with Open, which may try again with it or close it.
  db->lock_fd = lock_fd;
  db->Start();
  return db;
}

}  // namespace

// The file lock is taken before the store is touched and kept across the delete and retry, so no
// second engine can slip in between. Since the lock sits on a separate file, removing the data
// file doesn't release it.
std::unique_ptr<CacheFile> CacheFile::Open(const std::string& path) {
  std::unique_ptr<CacheFile> file(new CacheFile());
  file->path_ = path;
  auto lock_fd = LockFile(path + "-lock");
  if (!lock_fd) {
    logging::Warnln("[CacheFile] can't open cache file: {}", lock_fd.error().Text());
    return file;
  }
  auto db = OpenStore(path, *lock_fd);
  if (!db && db.error().damaged) {
    if (::unlink(path.c_str()) != 0) {
      logging::Warnln("[CacheFile] remove invalid cache file error: {}", std::strerror(errno));
    } else {
      logging::Infoln("[CacheFile] remove invalid cache file and create new one");
      db = OpenStore(path, *lock_fd);
    }
  }
  if (!db) {
    ::close(*lock_fd);
    logging::Warnln("[CacheFile] can't open cache file: {}", db.error().error.Text());
    return file;
  }
  file->db_ = std::move(*db);
  return file;
}

CacheFile::~CacheFile() = default;

Result<void> CacheFile::Close() {
  db_.reset();
  return {};
}

std::optional<std::string> CacheFile::Get(std::string_view bucket, std::string_view key) const {
  if (!db_) return std::nullopt;
  return db_->Get(bucket, key);
}

namespace {

// Resumes the awaiting task on its own executor with the verdict, from whichever thread has it; the
// executor's context is kept running meanwhile.
template <typename Handler>
std::move_only_function<void(Result<void>)> CompleteOnExecutor(Handler handler) {
  auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return [ex = std::move(ex), h = std::move(handler)](Result<void> r) mutable {
    // Posting, not calling, frees the writer thread from running the resumed task and lets Update
    // finish starting the operation before an early verdict arrives.
    asio::post(ex, asio::append(std::move(h), std::move(r)));
  };
}

asio::awaitable<void> Nothing() { co_return; }

}  // namespace

// Bridges the awaiting task to the writer: awaiting queues the work and suspends the task until
// the verdict is posted back. Nothing is queued before the await, so the CacheFile must still
// exist at that point.
asio::awaitable<Result<void>> CacheFile::Update(std::function<Result<void>(Txn&)> work) {
  auto start = [this](auto handler, std::function<Result<void>(Txn&)> work) {
    auto done = CompleteOnExecutor(std::move(handler));
    if (!db_) return done(Result<void>{});
    db_->Submit(DB::Pending{std::move(work), std::move(done)});
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(start, asio::use_awaitable,
                                                                                  std::move(work));
}

asio::awaitable<void> CacheFile::UpdateLogged(std::function<Result<void>(Txn&)> work) {
  auto r = co_await Update(std::move(work));
  if (!r) logging::Warnln("[CacheFile] write cache to {} failed: {}", path_, r.error().Text());
}

// Not a coroutine itself: the views are copied into the closure during the call, so they may die
// before the returned task is awaited. The other setters follow the same pattern.
asio::awaitable<void> CacheFile::SetSelected(std::string_view group, std::string_view proxy) {
  if (!StoreSelected.load() || !db_) return Nothing();
  return UpdateLogged(
      [g = std::string(group), p = std::string(proxy)](Txn& t) { return t.Put(BucketSelected, g, p); });
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() const {
  if (!StoreSelected.load() || !db_) return std::nullopt;
  return db_->All(BucketSelected);
}

asio::awaitable<void> CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& e) {
  if (!db_) return Nothing();
  return UpdateLogged(
      [u = std::string(url), v = EncodeEtagWithHash(e)](Txn& t) { return t.Put(BucketETag, u, v); });
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) const {
  auto v = Get(BucketETag, url);
  if (!v) return {};
  return DecodeEtagWithHash(*v);
}

asio::awaitable<void> CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view info) {
  if (!db_) return Nothing();
  return UpdateLogged(
      [n = std::string(name), i = std::string(info)](Txn& t) { return t.Put(BucketSubscriptionInfo, n, i); });
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) const {
  return Get(BucketSubscriptionInfo, name).value_or("");
}

FakeIpStore CacheFile::FakeIpStore() { return cachefile::FakeIpStore(this, BucketFakeip); }
FakeIpStore CacheFile::FakeIpStore6() { return cachefile::FakeIpStore(this, BucketFakeip6); }

// One bucket holds both directions, host to address bytes and address bytes to host. A value that
// isn't 4 or 16 bytes long reads as missing.
std::optional<common::IP> FakeIpStore::GetByHost(std::string_view host) const {
  auto v = file_->Get(bucket_, host);
  if (!v || (v->size() != 4 && v->size() != 16)) return std::nullopt;
  return common::IP::FromBytes(*v);
}

asio::awaitable<void> FakeIpStore::PutByHost(std::string_view host, const common::IP& ip) {
  return file_->UpdateLogged(
      [b = bucket_, h = std::string(host), a = AddrBytes(ip)](CacheFile::Txn& t) { return t.Put(b, h, a); });
}

std::optional<std::string> FakeIpStore::GetByIP(const common::IP& ip) const {
  return file_->Get(bucket_, AddrBytes(ip));
}

asio::awaitable<void> FakeIpStore::PutByIP(const common::IP& ip, std::string_view host) {
  return file_->UpdateLogged(
      [b = bucket_, a = AddrBytes(ip), h = std::string(host)](CacheFile::Txn& t) { return t.Put(b, a, h); });
}

asio::awaitable<void> FakeIpStore::DelByIP(const common::IP& ip) {
  return file_->UpdateLogged([b = bucket_, a = AddrBytes(ip)](CacheFile::Txn& t) -> Result<void> {
    // The host has to be read before its address entry is deleted, as it is the key of the
    // opposite entry.
    std::string host = t.Get(b, a).value_or("");
    auto r = t.Delete(b, a);
    if (!host.empty()) return t.Delete(b, host);
    return r;
  });
}

// Unlike the setters, this hands the verdict to the caller and doesn't log it. Both directions go
// in one transaction.
asio::awaitable<Result<void>> FakeIpStore::FlushFakeIP() {
  return file_->Update([b = bucket_](CacheFile::Txn& t) { return t.DeleteBucket(b); });
}

// ---- the ETag record ----

namespace {

using Clock = std::chrono::system_clock;

// Encodes a time as a MessagePack timestamp in the shortest form that holds it. 1700000000 s with
// 0 ns fits 4 bytes; with 1 ns the value has bits above the low 32 and takes 8, nanoseconds in the
// top 30 bits and seconds in the low 34; a time before 1970 takes 12.
nlohmann::json::binary_t Timestamp(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Division truncates toward zero, so one nanosecond before 1970 gives 0 s and -1 ns; the borrow
  // turns that into -1 s and 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  std::vector<uint8_t> b;
  auto put = [&b](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  if (sec >= 0 && (sec >> 34) == 0) {
    uint64_t v = (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec);
    if ((v & 0xFFFFFFFF00000000ull) == 0) {
      put(v, 4);
    } else {
      put(v, 8);
    }
  } else {
    put(static_cast<uint64_t>(nsec), 4);
    put(static_cast<uint64_t>(sec), 8);
  }
  // Subtype 255 is written as the extension type -1.
  return nlohmann::json::binary_t(std::move(b), 0xFF);
}

std::optional<Clock::time_point> FromTimestamp(const nlohmann::json::binary_t& b) {
  if (!b.has_subtype() || static_cast<int8_t>(b.subtype()) != -1) return std::nullopt;
  auto get = [&b](size_t from, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[from + i];
    return v;
  };
  int64_t sec = 0, nsec = 0;
  if (b.size() == 4) {
    sec = static_cast<int64_t>(get(0, 4));
  } else if (b.size() == 8) {
    uint64_t v = get(0, 8);
    nsec = static_cast<int64_t>(v >> 34);
    sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
  } else if (b.size() == 12) {
    nsec = static_cast<int64_t>(get(0, 4));
    sec = static_cast<int64_t>(get(4, 8));
  } else {
    return std::nullopt;
  }
  // The 30-bit field of the 8-byte form can hold up to 1073741823, more than a second's worth.
  if (nsec >= 1000000000) return std::nullopt;
  // Beyond what the clock holds: not a time this engine wrote.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit is 9223372035 s, one whole second below the int64 range in nanoseconds, so adding
  // the nanosecond part can't overflow.
  if (sec > kMaxSec || sec < -kMaxSec) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(sec) +
                                                                       std::chrono::nanoseconds(nsec)));
}

}  // namespace

// ordered_json writes the keys in insertion order, so Hash and ETag come before Time and survive a
// time that can't be decoded.
std::string EncodeEtagWithHash(const EtagWithHash& e) {
  nlohmann::ordered_json j;
  const auto hash = e.Hash.Bytes();
  j["Hash"] = nlohmann::ordered_json::binary(std::vector<uint8_t>(hash.begin(), hash.end()));
  j["ETag"] = e.ETag;
  j["Time"] = Timestamp(e.Time);
  std::string out;
  nlohmann::ordered_json::to_msgpack(j, out);
  return out;
}

namespace {

// Fills the record while the MessagePack events arrive, so a fault keeps what came before it.
class EtagReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EtagReader(EtagWithHash& e) : e_(e) {}

  bool null() override { return Other(); }
  bool boolean(bool) override { return Other(); }
  bool number_integer(number_integer_t) override { return Other(); }
  bool number_unsigned(number_unsigned_t) override { return Other(); }
  bool number_float(number_float_t, const string_t&) override { return Other(); }
  bool string(string_t& v) override {
    if (!AtField()) return Other();
    // Text under Hash or Time stops the decoding; under an unknown key it is skipped.
    if (key_ != "ETag") return key_ != "Hash" && key_ != "Time";
    e_.ETag = v;
    return true;
  }
  bool binary(binary_t& v) override {
    if (!AtField()) return Other();
    if (key_ == "Hash") {
      // "invalid hash length" ends the decoding.
      return e_.Hash.UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()))
          .has_value();
    }
    if (key_ == "Time") {
      auto t = FromTimestamp(v);
      if (t) e_.Time = *t;
      return t.has_value();
    }
    return key_ != "ETag";
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // An object directly inside the record is accepted under an unknown key alone; deeper ones are
    // skipped with their parent.
    if (!Other()) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of nested objects are ignored, so `key_` still names the top-level field when the
    // nesting ends.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!Other()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool AtField() const { return depth_ == 1; }
  // A value of another kind: wrong for the three fields and for the top level; skipped elsewhere.
  bool Other() const {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    return key_ != "Hash" && key_ != "ETag" && key_ != "Time";
  }

  EtagWithHash& e_;
  int depth_ = 0;
  std::string key_;
};

}  // namespace

// A fault isn't reported: the result keeps the fields read before it, and empty or non-object
// input gives a default record.
EtagWithHash DecodeEtagWithHash(std::string_view data) {
  EtagWithHash e;
  EtagReader reader(e);
  try {
    nlohmann::json::sax_parse(data.begin(), data.end(), &reader, nlohmann::json::input_format_t::msgpack);
  } catch (const nlohmann::json::exception&) {
  }
  return e;
}

// The first call opens the file and may wait for the lock; the path is read then, so it must be
// set before. Later calls return the same object, which is closed at normal process exit.
CacheFile& DefaultCacheFile() {
  static std::unique_ptr<CacheFile> file = CacheFile::Open(constant::Path().Cache());
  return *file;
}

}  // namespace component::profile::cachefile
