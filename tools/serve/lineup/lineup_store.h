// The gateway's line-up: the typed model, read from and saved to a file in
// the line-up format that `lumatuner scan` writes, replaced or merged by
// the result of a scan, and the programs it offers under their keys.
//
// Thread safety: every member may be called from any thread.
#ifndef LUMATUNER_SERVE_LINEUP_STORE_H
#define LUMATUNER_SERVE_LINEUP_STORE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineup.h"
#include "offers.h"

namespace lumaserve {

using Program = lt::Offer;

// The key of the program's stream URL: "9.1", or "<frequency>-<number>".
inline const std::string &program_key(const Program &p) { return p.key; }

class LineupStore {
 public:
  explicit LineupStore(std::string path);

  // Reads the file given at creation, if there is one; false with a
  // message naming the file and the member otherwise. A missing file is
  // no error: a scan will write it.
  bool load(std::string *error);
  // Replaces the line-up and writes it to the file, if any.
  bool replace(const lt::Lineup &lineup, std::string *error);
  // Merges a scan's line-up into the one kept (lt::merge_lineups) and
  // writes the result to the file, if any.
  bool merge(const lt::Lineup &scan, std::string *error);

  lt::Lineup lineup() const;
  // The document in the line-up format.
  std::string document() const;
  std::vector<Program> programs() const;
  // Every offered program with its key and URL under base ("http://h:p"),
  // in channel order, and the counts of those left out.
  nlohmann::json programs_json(const std::string &base) const;
  // The program a stream key names (its key, or frequency-number).
  bool find(const std::string &key, Program *out) const;
  size_t program_count() const;

 private:
  void set_locked(lt::Lineup lineup);

  const std::string path_;
  mutable std::mutex mu_;  // guards the members below
  lt::Lineup lineup_;
  std::string document_;
  lt::Offers offers_;
};

}  // namespace lumaserve

#endif
