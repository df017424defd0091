// The exit codes of the emulator's programs, as lumatuner-box's manual
// page gives them. The same numbers as the tools' (tools/common), copied
// so that the emulator builds and ships without the tools.
#ifndef LUMABOX_EXIT_CODES_H
#define LUMABOX_EXIT_CODES_H

namespace lumabox {

enum Exit : int {
  kExitOk = 0,
  // lumatuner-box: its address or ports cannot be had; lumatuner-ts-send:
  // it cannot send, or cannot write its file.
  kExitNotStarted = 1,
  kExitUsage = 2,  // bad arguments, or an RF file that cannot be read
};

}  // namespace lumabox

#endif
