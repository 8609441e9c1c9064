#include "component/tls/openssl_util.h"

#include <openssl/x509v3.h>

#include "common/netip.h"

namespace component::tls::ossl {

std::string LastErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // The text is "error:<code>:<lib>::<reason>"; the reason is what a reader wants.
  std::string_view text(buf);
  if (auto pos = text.rfind(':'); pos != std::string_view::npos && pos + 1 < text.size()) {
    return std::string(text.substr(pos + 1));
  }
  return std::string(text);
}

common::Error Failure(std::string_view prefix) { return common::Errorf("{}: {}", prefix, LastErrorText()); }

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::vector<X509Ptr> ParsePemCertificates(std::string_view text) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(text);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      if (x != nullptr && p == data + len) {
        out.emplace_back(x);
      } else {
        X509_free(x);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return out;
}

X509Ptr ParseDerCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!x || p != der.data() + der.size()) return nullptr;
  return x;
}

std::vector<uint8_t> DerOf(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

bool IsIPLiteral(std::string_view name) {
  auto ip = common::IP::Parse(name);
  return ip && ip->Zone().empty();
}

void SetExpectedName(X509_VERIFY_PARAM* param, const std::string& name) {
  if (IsIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
}

}  // namespace component::tls::ossl
