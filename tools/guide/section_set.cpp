/*
 * Keeps a bitset of the section numbers taken for one table version: take() checks a number
 * against its limits, restarts the set when version, last number or segmentation differs, and
 * records it, and complete() walks the bits up to the limits take() stored.
 */
#include "section_set.h"

namespace lt::guide {

void SectionSet::clear() {
  version_ = -1;
  last_ = 0;
  segmented_ = false;
  have_.reset();
  for (uint8_t &s : segment_last_) s = 0;
}

SectionSet::Take SectionSet::take(uint8_t version, uint8_t number, uint8_t last,
                                  int segment_last) {
  bool segmented = segment_last >= 0;
  if (number > last) return Take::kInvalid;
  // Within its segment a section may not pass the segment's last, which
  // lies in the same segment and not past the table's last.
  if (segmented && (segment_last > last || number > segment_last ||
                    segment_last / 8 != number / 8))
    return Take::kInvalid;
  bool restarted = false;
  if (version_ != version || last_ != last || segmented_ != segmented) {
    // An empty set has version_ -1, so its first section answers kNew, not kRestarted.
    restarted = version_ >= 0;
    clear();
    version_ = version;
    last_ = last;
    segmented_ = segmented;
  }
  if (have_.test(number)) return Take::kHave;
  have_.set(number);
  if (segmented) segment_last_[number / 8] = static_cast<uint8_t>(segment_last);
  return restarted ? Take::kRestarted : Take::kNew;
}

bool SectionSet::complete() const {
  if (version_ < 0) return false;
  if (!segmented_) {
    for (int n = 0; n <= last_; n++)
      if (!have_.test(static_cast<size_t>(n))) return false;
    return true;
  }
  for (int segment = 0; segment <= last_ / 8; segment++) {
    int first = segment * 8;
    // Until a segment has a section in, its segment_last_ is 0 and the loop below is empty, so
    // this test catches the missing segment. With a last of 10, segment 1 needs 8, 9 and 10.
    if (!have_.test(static_cast<size_t>(first))) return false;
    int end = segment_last_[segment];
    for (int n = first + 1; n <= end; n++)
      if (!have_.test(static_cast<size_t>(n))) return false;
  }
  return true;
}

}  // namespace lt::guide
