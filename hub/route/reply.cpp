/*
 * Builds the responses that handlers return and decodes JSON request bodies. A document is
 * serialised by common::DumpJSON, passed through EscapeHTML, then given its status and content
 * type by WithBody; ErrorReply goes the same way with a one-key document. The functions share no
 * state, so requests on different threads can use them at once.
 */
#include "hub/route/reply.h"

#include <sstream>

#include "common/json_dump.h"

namespace hub::route {

namespace {

std::string EscapeHTML(std::string text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

component::http::Response WithBody(int status, std::string body) {
  component::http::Response r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace

// Outside texts these characters cannot occur in a document, so escaping the whole text is exact.
std::string EncodeJSON(const nlohmann::ordered_json& doc) { return EscapeHTML(common::DumpJSON(doc)); }
std::string EncodeJSON(const nlohmann::json& doc) { return EscapeHTML(common::DumpJSON(doc)); }

component::http::Response JSONReply(int status, const nlohmann::ordered_json& doc) {
  return WithBody(status, EncodeJSON(doc));
}
component::http::Response JSONReply(int status, const nlohmann::json& doc) {
  return WithBody(status, EncodeJSON(doc));
}

component::http::Response ErrorReply(int status, std::string_view message) {
  return JSONReply(status, nlohmann::json{{"message", message}});
}

// A 204 has no body, so no Content-Type is set.
component::http::Response NoContent() {
  component::http::Response r;
  r.status = 204;
  return r;
}

component::http::Response PlainReply(int status, std::string text) {
  component::http::Response r;
  r.status = status;
  r.header.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

// An empty body gives nullopt, but the body null parses and gives a JSON null, so callers still
// have to check the value's type.
std::optional<nlohmann::json> DecodeJSONBody(const std::string& body) {
  // The stream reader stops after one value, where parse() would refuse trailing bytes.
  std::istringstream in(body);
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return doc;
}

}  // namespace hub::route
