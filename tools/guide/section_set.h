// Which sections of one version of a table are in, and so whether the
// table is complete: every section from 0 to the last, or for a segmented
// EIT schedule (EN 300 468 5.2.4) every segment of eight from its first
// section to the segment's last. A section of another version, or one
// whose last section number disagrees, starts the set again.
#ifndef LUMATUNER_GUIDE_SECTION_SET_H
#define LUMATUNER_GUIDE_SECTION_SET_H

#include <bitset>
#include <cstdint>

namespace lt::guide {

class SectionSet {
 public:
  enum class Take {
    kNew,        // not in yet: decode it
    kRestarted,  // new, and the sections held of another version are gone
    kHave,       // already in
    kInvalid,    // a section number beyond the last (or the segment's last)
  };

  // segment_last: the segment's last section number for a segmented
  // table, -1 for one that is not.
  Take take(uint8_t version, uint8_t number, uint8_t last,
            int segment_last = -1);
  // Whether take would answer kHave, without taking.
  bool has(uint8_t version, uint8_t number) const {
    return version_ == version && have_.test(number);
  }
  // The section decoded badly after take: it is not in after all.
  void forget(uint8_t number) { have_.reset(number); }
  bool complete() const;
  bool empty() const { return version_ < 0; }
  int version() const { return version_; }
  uint8_t last() const { return last_; }
  void clear();

 private:
  int version_ = -1;
  uint8_t last_ = 0;
  bool segmented_ = false;
  std::bitset<256> have_;
  uint8_t segment_last_[32] = {};
};

}  // namespace lt::guide

#endif
