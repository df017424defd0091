// The gateway's line-up: the programs it offers, read from and saved to a
// file in the line-up format that `lumatuner scan` writes, and replaced by
// the result of a scan.
//
// Thread safety: every member may be called from any thread.
#ifndef LUMATUNER_SERVE_LINEUP_STORE_H
#define LUMATUNER_SERVE_LINEUP_STORE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumaserve {

struct Program {
  uint32_t frequency = 0;
  uint16_t number = 0;  // 0: the line gave none
  std::string vchannel;
  std::string name;
  nlohmann::json entry;  // the whole entry as read or scanned
};

// "9.1" when there is a virtual channel, else "<frequency>-<number>".
std::string program_key(const Program &p);

class LineupStore {
 public:
  explicit LineupStore(std::string path);

  // Reads the file given at creation, if any; false with why otherwise.
  bool load(std::string *error);
  // Replaces the line-up and writes it to the file, if any.
  bool replace(const nlohmann::json &lineup, std::string *error);

  nlohmann::json json() const;
  std::vector<Program> programs() const;
  // The program a stream key names (virtual channel, or frequency-number).
  bool find(const std::string &key, Program *out) const;

 private:
  static bool parse(const nlohmann::json &j, std::vector<Program> *out,
                    std::string *error);

  const std::string path_;
  mutable std::mutex mu_;  // guards the two below
  nlohmann::json json_;
  std::vector<Program> programs_;
};

}  // namespace lumaserve

#endif
