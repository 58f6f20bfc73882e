/*
 * Judges a request's Transfer-Encoding from its header alone. The codings of all such fields are
 * gathered into one list, in the order sent, so a list split over several fields is judged like a
 * single one. Malformed lists are ruled out before unsupported codings, so 400 takes precedence
 * over 501.
 */
#include "http/framing.h"

#include <boost/beast/core/string.hpp>
#include <string_view>
#include <vector>

namespace nv {

namespace http = boost::beast::http;

namespace {

// The name is a view into the header's field value, so it is valid only while that header is
// unchanged.
struct Coding {
  std::string_view name;
  bool hasParameters;
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Appends the codings of one field value to `codings`, skipping empty list
// elements as the list rule allows. False when an element does not begin
// with a coding name, or holds more than a name and its parameters.
bool appendCodings(std::string_view value, std::vector<Coding>& codings) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view element = trimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (element.empty()) continue;
    std::size_t end = 0;
    while (end < element.size() && isTokenChar(element[end])) ++end;
    if (end == 0) return false;
    const std::string_view rest = trimBlanks(element.substr(end));
    // "gzip;q=1" passes with hasParameters set; "gzip chunked" fails, since what follows the name
    // starts with 'c'.
    if (!rest.empty() && rest.front() != ';') return false;
    codings.push_back(Coding{element.substr(0, end), !rest.empty()});
  }
  return true;
}

}  // namespace

std::optional<http::status> refusedFraming(const http::request_header<>& header,
                                           bool parsedChunked) {
  const auto fields = header.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return std::nullopt;
  if (header.version() < 11 || header.count(http::field::content_length) != 0) {
    return http::status::bad_request;
  }
  std::vector<Coding> codings;
  for (auto field = fields.first; field != fields.second; ++field) {
    const auto value = field->value();
    if (!appendCodings(std::string_view(value.data(), value.size()), codings)) {
      return http::status::bad_request;
    }
  }
  // A value such as ", ," yields no coding; refusing it here also keeps back() below valid.
  if (codings.empty()) return http::status::bad_request;
  // Looks at all but the last coding: "chunked, gzip" gets 400 here, while "gzip, chunked" goes on
  // to 501.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (boost::beast::iequals(codings[i].name, "chunked")) return http::status::bad_request;
  }
  const Coding& last = codings.back();
  if (codings.size() > 1 || !boost::beast::iequals(last.name, "chunked") || last.hasParameters) {
    return http::status::not_implemented;
  }
  if (!parsedChunked) return http::status::bad_request;
  return std::nullopt;
}

}  // namespace nv
