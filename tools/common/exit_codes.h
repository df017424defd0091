// The exit codes of the tools around the library: the lumatuner tool and
// its gateway (lumatuner-box keeps a copy of its own, emulator/exit_codes.h).
// Scripts rely on them (man/lumatuner.1.md, man/lumatuner-box.1), so a
// number never changes its meaning.
#ifndef LUMATUNER_TOOLS_EXIT_CODES_H
#define LUMATUNER_TOOLS_EXIT_CODES_H

namespace lt {

enum Exit : int {
  kExitOk = 0,
  kExitRefused = 1,      // the box answered no (error text, refused upload)
  kExitUsage = 2,        // bad arguments: nothing was sent
  kExitUnreachable = 3,  // no answer from the box, or a broken exchange
  kExitFailed = 4,       // a local failure: a file, a socket, memory
};

// The exit code of a library result: 1 ok, 0 refused, -1 unreachable.
inline int exit_of(int result) {
  if (result > 0) return kExitOk;
  if (result == 0) return kExitRefused;
  return kExitUnreachable;
}

}  // namespace lt

#endif
