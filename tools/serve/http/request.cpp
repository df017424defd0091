/*
 * Finds a header by exact match, so callers pass lower-case names.
 */
#include "http/request.h"

namespace lumaserve {

std::string HttpRequest::header(const std::string &lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace lumaserve
