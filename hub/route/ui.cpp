// The dashboard folder. Every path stays inside the root: ".." segments after decoding and NUL bytes
// are refused, and the file is opened beneath the root's descriptor so that no symlink leads out.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hub/route/handlers.h"
#include "hub/route/reply.h"

namespace hub::route {

namespace {

// 64 MiB, or 67108864 bytes. A file is read whole into the reply's body, so this bounds the memory
// one request takes.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

// Owns one descriptor and closes it at the end of the scope; -1 means none. It must not be copied,
// since both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a path relative to the directory descriptor and returns a descriptor, or -1 with errno set
// for the caller to read.
int OpenBeneath(int root, const std::string& rel) {
  open_how how{};
  // Non-blocking: opening a FIFO would otherwise wait for a writer. Reads of a regular file ignore it.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The kernel fails the open with EXDEV when a step of the path leaves the root, and with ELOOP
  // on a magic link such as those under /proc.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
}

std::string_view ContentType(std::string_view name) {
  // The last dot counts, so "app.min.js" gives "js". The match is case-sensitive, and a name
  // without a dot falls through to the octet-stream type.
  auto dot = name.rfind('.');
  auto ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "webmanifest") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "ico") return "image/x-icon";
  if (ext == "webp") return "image/webp";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  if (ext == "ttf") return "font/ttf";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

Response NotFound() { return PlainReply(404, "404 page not found\n"); }

}  // namespace

Response ServeUIFile(const std::string& root, std::string_view rest) {
  // False keeps "+" as a plus sign, since this is a path and not a query.
  auto decoded = PercentDecode(rest, false);
  if (!decoded) return PlainReply(400, "400 Bad Request\n");
  std::string path = *decoded;
  // The open calls take C strings, which would stop at the NUL and name another file than the one
  // checked.
  if (path.find('\0') != std::string::npos) return PlainReply(400, "400 Bad Request\n");
  // Relative to the root, without empty and "." segments; ".." anywhere is refused.
  std::string rel;
  // Splitting comes after decoding, so an encoded slash separates segments here and a ".." next to
  // it is seen. "/css//./app.css" becomes "css/app.css".
  for (auto seg : SplitPath(path)) {
    if (seg == "..") return PlainReply(400, "400 Bad Request\n");
    if (seg.empty() || seg == ".") continue;
    if (!rel.empty()) rel += '/';
    rel += seg;
  }
  Fd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return NotFound();
  Fd file{OpenBeneath(dir.fd, rel.empty() ? "." : rel)};
  if (file.fd < 0) return errno == EXDEV || errno == ELOOP ? PlainReply(403, "403 Forbidden\n") : NotFound();
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return NotFound();
  std::string name = rel;
  if (S_ISDIR(st.st_mode)) {
    // The index is opened from the root again, not from the directory just found, so the same
    // limits apply to its whole path.
    Fd index{OpenBeneath(dir.fd, (rel.empty() ? std::string() : rel + "/") + "index.html")};
    if (index.fd < 0)
      return errno == EXDEV || errno == ELOOP ? PlainReply(403, "403 Forbidden\n") : NotFound();
    // After the swap the inner holder closes the directory at the end of the block, and the outer
    // one keeps the index file.
    std::swap(file.fd, index.fd);
    if (::fstat(file.fd, &st) != 0) return NotFound();
    name = "index.html";
  }
  // A FIFO or device may have opened without blocking; it is turned away before a read.
  if (!S_ISREG(st.st_mode)) return NotFound();
  if (static_cast<size_t>(st.st_size) > kMaxFileBytes) return PlainReply(413, "413 file too large\n");
  Response r;
  r.status = 200;
  r.body.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // A read may return less than asked, so it continues at the offset reached. If the file shrinks
  // meanwhile the body is cut to what was read, and bytes added after fstat are left out.
  while (got < r.body.size()) {
    auto n = ::pread(file.fd, r.body.data() + got, r.body.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  r.body.resize(got);
  r.header.Set("Content-Type", std::string(ContentType(name)));
  return r;
}

}  // namespace hub::route
