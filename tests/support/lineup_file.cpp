/*
 * Turns a flat list of programs into line-up JSON, grouped by frequency, and writes such JSON to a
 * file.
 */
#include "support/lineup_file.h"

#include <fstream>

namespace lttest {

using nlohmann::json;

json lineup_json(const std::string &device_id, const std::string &box_ip,
                 const std::vector<LineupProgram> &programs) {
  // An explicit array, since a default json is null and an empty program list would then give null
  // instead of [].
  json frequencies = json::array();
  for (const LineupProgram &p : programs) {
    // Only the last entry is compared, so the order of programs matters: frequencies A, A, B, A
    // give three entries, the first with two programs. The entry takes its lock from the first
    // program of its run.
    if (frequencies.empty() || frequencies.back()["frequency"] != p.hz)
      frequencies.push_back({{"frequency", p.hz},
                             {"channels", json::array()},
                             {"lock", p.lock},
                             {"locked", true},
                             {"unusable", false},
                             {"ss", 80},
                             {"snq", 70},
                             {"seq", 100},
                             {"programs", json::array()}});
    frequencies.back()["programs"].push_back(
        {{"program", p.number},
         {"virtual_channel", p.vchannel},
         {"name", p.name},
         {"encrypted", false},
         {"line",
          std::to_string(p.number) + ": " + p.vchannel + " " + p.name}});
  }
  return {{"format", "lumatuner-lineup"},
          {"version", 1},
          {"device", {{"id", device_id}, {"ip", box_ip}, {"model", ""}}},
          {"channel_maps", {"us-bcast"}},
          {"frequencies", frequencies}};
}

void write_lineup(const std::string &path, const json &lineup) {
  // The temporary stream closes at the end of the statement, so the text is flushed before
  // returning.
  std::ofstream(path, std::ios::trunc) << lineup.dump(2);
}

}  // namespace lttest
