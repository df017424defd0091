/*
 * Collects the pieces of a firmware upload into one image and judges it when the upload ends.
 * piece places data by offset and notes gaps; finish takes the collected upload, checks it and
 * keeps it with the verdict for the last_ getters. One mutex guards all of this state, but finish
 * releases it while the check runs.
 */
#include "lumabox/upgrade_receiver.h"

#include <cstring>
#include <utility>

#include "lumabox/firmware_image.h"

namespace lumabox {

UpgradeReceiver::UpgradeReceiver()
    : check_([](const std::vector<uint8_t> &image, std::string *why) {
        return check_firmware_image(image.data(), image.size(), why);
      }) {}

void UpgradeReceiver::piece(uint32_t offset, const uint8_t *data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  // Hosts send their first piece first, and only that one at offset 0: it
  // begins a new upload, whatever an upload that never ended left.
  if (offset == 0) {
    image_.clear();
    pieces_.clear();
    gap_ = false;
  }
  pieces_.push_back({offset, static_cast<uint32_t>(size)});
  // A piece beyond the end leaves bytes that never arrived.
  if (offset > image_.size()) gap_ = true;
  size_t end = static_cast<size_t>(offset) + size;
  // Growth fills with zeros, and a repeated piece overwrites its old bytes without shrinking the
  // image. After 1000 bytes, offset 1000 continues the image while offset 2000 marks a gap.
  if (image_.size() < end) image_.resize(end);
  // An empty piece may come with a null pointer, which memcpy must not be given.
  if (size) std::memcpy(image_.data() + offset, data, size);
}

bool UpgradeReceiver::finish(std::string *why) {
  std::unique_lock<std::mutex> lock(mu_);
  // An end with no piece since the last one is taken as a repeat, and the kept image is judged
  // again. Before any finish there is nothing to repeat, so it fails as empty.
  bool again = image_.empty() && pieces_.empty() && finished_ > 0;
  std::vector<uint8_t> image = again ? last_image_ : std::move(image_);
  std::vector<Piece> pieces = again ? last_pieces_ : std::move(pieces_);
  bool gap = gap_;
  image_.clear();
  pieces_.clear();
  gap_ = false;
  // Working on a copy lets set_check replace the check meanwhile, and lets the check itself call
  // the getters without a deadlock.
  Check check = check_;
  lock.unlock();

  bool accepted;
  if (image.empty()) {
    *why = "ERROR: no image received";
    accepted = false;
  } else if (gap) {
    *why = "ERROR: image incomplete";
    accepted = false;
  } else {
    accepted = check(image, why);
  }

  // Image, pieces, verdict and count change under one lock; refused uploads are kept and counted
  // too.
  lock.lock();
  last_image_ = std::move(image);
  last_pieces_ = std::move(pieces);
  last_accepted_ = accepted;
  finished_++;
  return accepted;
}

void UpgradeReceiver::set_check(Check check) {
  std::lock_guard<std::mutex> lock(mu_);
  check_ = std::move(check);
}

std::vector<uint8_t> UpgradeReceiver::last_image() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_image_;
}

std::vector<UpgradeReceiver::Piece> UpgradeReceiver::last_pieces() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_pieces_;
}

bool UpgradeReceiver::last_accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_accepted_;
}

uint32_t UpgradeReceiver::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

}  // namespace lumabox
