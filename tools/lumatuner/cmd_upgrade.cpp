// upgrade: a firmware image to the box, with a progress bar on a terminal;
// exit 0 when the box accepts it, 1 when it refuses.
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "commands.h"
#include "device.h"
#include "errors.h"
#include "exit_codes.h"
#include "progress.h"

namespace lt {

namespace {

// What upload_read needs on each call. It only borrows the file and the bar, so both must live
// until the stream over them is closed.
struct UploadCookie {
  FILE *file;
  uint64_t sent = 0;
  uint64_t total = 0;
  ProgressBar *bar;
};

// The read callback of the stream given to the library: it passes on bytes of the image and moves
// the bar as they are taken. Returns the count, 0 at the end of the file and -1 on a read error.
ssize_t upload_read(void *c, char *buf, size_t size) {
  auto *u = static_cast<UploadCookie *>(c);
  size_t n = std::fread(buf, 1, size, u->file);
  u->sent += n;
  char text[96];
  std::snprintf(text, sizeof(text), "%llu of %llu bytes",
                static_cast<unsigned long long>(u->sent),
                static_cast<unsigned long long>(u->total));
  u->bar->draw(u->sent, u->total, text, u->sent == u->total);
  // Bytes read before an error are still handed over; the error is reported only by a call that
  // got nothing.
  if (n == 0 && std::ferror(u->file)) return -1;
  return static_cast<ssize_t>(n);
}

}  // namespace

// Checks the image, opens the box, then uploads through a stream that counts what is read. Each
// early return closes the file itself, as it is a plain FILE pointer.
int cmd_upgrade(const UpgradeOptions &o) {
  FILE *file = std::fopen(o.file.c_str(), "rb");
  if (!file) {
    error("%s: %s", o.file.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  // Checked before the box is asked anything: an upload stops tuners 0
  // and 1 first, and what cannot be read as an image should stop none.
  struct stat st {};
  // Opening a directory for reading can succeed on Linux, so a good fopen does not prove that
  // there is a file to send.
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    bool directory = S_ISDIR(st.st_mode);
    std::fclose(file);
    error("%s: %s, not a firmware image file", o.file.c_str(),
          directory ? "a directory" : "not a regular file");
    return kExitUsage;
  }
  std::fseek(file, 0, SEEK_END);
  long size = std::ftell(file);
  std::rewind(file);
  // Covers an empty file and ftell's -1 on failure, so the cast to an unsigned total below never
  // sees a negative number.
  if (size <= 0) {
    std::fclose(file);
    error("%s: empty file, nothing to upload", o.file.c_str());
    return kExitUsage;
  }
  Device hd = open_or_complain(o.device);
  if (!hd) {
    std::fclose(file);
    return kExitUsage;
  }
  ProgressBar bar;
  UploadCookie cookie{file, 0, static_cast<uint64_t>(size), &bar};
  cookie_io_functions_t io{upload_read, nullptr, nullptr, nullptr};
  // Only a read function is supplied, and no close function: closing this stream leaves the file
  // under it open, hence the two fclose calls below.
  FILE *stream = fopencookie(&cookie, "r", io);
  if (!stream) {
    std::fclose(file);
    error("cannot read %s", o.file.c_str());
    return kExitFailed;
  }
  // The buffer has to be set before the first read from the stream.
  setvbuf(stream, nullptr, _IOFBF, 4096);
  std::printf("uploading %s (%ld bytes) to %s\n", o.file.c_str(), size,
              o.device.c_str());
  // Puts the line out before the bar starts and before the upload, which may take long.
  std::fflush(stdout);
  int r = lumatuner_device_upgrade(hd.get(), stream);
  // The stream goes first, since its callback reads from the file.
  std::fclose(stream);
  std::fclose(file);
  bar.clear();
  // Above zero is accepted, zero is a refusal and below zero means no answer.
  if (r > 0)
    std::printf("accepted: the box took the %ld-byte image\n", size);
  else if (r == 0)
    std::printf("refused: the box turned the image down\n");
  else
    no_answer(o.device);
  return exit_of(r);
}

namespace {

class UpgradeCommand : public Command {
 public:
  UpgradeCommand()
      : Command("upgrade",
                "Upload a firmware image; exit 0 when the box accepts it, 1 "
                "when it refuses") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("DEVICE", options_.device, "The box")->required();
    cmd->add_option("FILE", options_.file, "Firmware image")->required();
  }

  int run() override { return cmd_upgrade(options_); }

 private:
  UpgradeOptions options_;
};

}  // namespace

std::unique_ptr<Command> upgrade_command() {
  return std::make_unique<UpgradeCommand>();
}

}  // namespace lt
