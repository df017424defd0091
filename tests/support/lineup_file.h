// Line-up files as a scan leaves them, for the gateway to start with.
#ifndef LUMATUNER_TESTS_LINEUP_FILE_H
#define LUMATUNER_TESTS_LINEUP_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lttest {

struct LineupProgram {
  uint32_t hz;  // the frequency it is broadcast on
  int number;   // its program number in the multiplex
  std::string vchannel, name;
  std::string lock = "8vsb";  // how its frequency locks
};

// The line-up of a box with the programs in the order given, each run of
// programs on one frequency under one entry of that frequency (locked,
// with good signal figures).
nlohmann::json lineup_json(const std::string &device_id,
                           const std::string &box_ip,
                           const std::vector<LineupProgram> &programs);

// Writes it to `path`, replacing what was there.
void write_lineup(const std::string &path, const nlohmann::json &lineup);

}  // namespace lttest

#endif
