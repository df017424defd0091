/*
 * Turns genre and rating lists into JSON text and back, skipping on the way back any element of
 * the wrong shape and keeping the rest.
 */
#include "store/guide_text.h"

#include <nlohmann/json.hpp>

namespace lumaserve {

std::string genres_text(const std::vector<std::string> &genres) {
  return nlohmann::json(genres).dump();
}

std::string ratings_text(const std::vector<lt::guide::Rating> &ratings) {
  // Started as an array so that an empty list gives [] and not null.
  nlohmann::json a = nlohmann::json::array();
  for (const auto &r : ratings) a.push_back({r.system, r.value});
  return a.dump();
}

std::vector<std::string> genres_of(const std::string &text) {
  std::vector<std::string> out;
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // array, so the result is empty.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_array())
    for (const auto &g : j)
      if (g.is_string()) out.push_back(g.get<std::string>());
  return out;
}

std::vector<lt::guide::Rating> ratings_of(const std::string &text) {
  std::vector<lt::guide::Rating> out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_array())
    for (const auto &r : j)
      if (r.is_array() && r.size() == 2 && r[0].is_string() && r[1].is_string())
        out.push_back({r[0].get<std::string>(), r[1].get<std::string>()});
  return out;
}

}  // namespace lumaserve
