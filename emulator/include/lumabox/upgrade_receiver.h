// The box's side of a firmware upload: pieces are placed by their offset
// (a piece sent again after a reconnect lands on itself), and the end
// marker hands the assembled image to a check that decides the verdict.
// A piece at offset 0 begins a new upload: what an upload that was cut
// off before its end marker left is dropped.
// The last image, its pieces and the verdict stay for tests to inspect.
//
// Thread safety: every member locks; connection threads call piece and
// finish while tests read the results.
#ifndef LUMABOX_UPGRADE_RECEIVER_H
#define LUMABOX_UPGRADE_RECEIVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace lumabox {

class UpgradeReceiver {
 public:
  struct Piece {
    uint32_t offset;
    uint32_t size;
  };
  // true accepts the image; false refuses it with *why as the error text.
  using Check =
      std::function<bool(const std::vector<uint8_t> &image, std::string *why)>;

  UpgradeReceiver();

  void piece(uint32_t offset, const uint8_t *data, size_t size);
  // Ends the upload in progress: true when the check accepts it. An end
  // marker with no piece since the previous one (sent again on a new
  // connection after a lost reply) judges the previous image again.
  bool finish(std::string *why);

  // Replaces the image check (default: check_firmware_image).
  void set_check(Check check);

  // The image of the last finished upload, byte for byte, whatever the
  // verdict; its pieces in the order they arrived; the verdict.
  std::vector<uint8_t> last_image() const;
  std::vector<Piece> last_pieces() const;
  bool last_accepted() const;
  // End markers received so far.
  uint32_t finished() const;

 private:
  mutable std::mutex mu_;
  Check check_;
  std::vector<uint8_t> image_;
  std::vector<Piece> pieces_;
  bool gap_ = false;
  std::vector<uint8_t> last_image_;
  std::vector<Piece> last_pieces_;
  bool last_accepted_ = false;
  uint32_t finished_ = 0;
};

}  // namespace lumabox

#endif
