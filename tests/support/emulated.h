// Tests run under an emulator: the arm64 and s390x cross builds run theirs
// under qemu-user.
//
// The kernel starts a program of the emulated architecture only through a
// binfmt handler, which a machine need not have: a test that starts
// programs from its own build (the box or the tool as processes, or the
// test binary again inside a namespace) calls
// LT_REQUIRE_STARTABLE_PROGRAMS() first, which skips with the reason where
// they cannot start.
//
// An emulated process runs many times slower than a native one, and its
// threads lose the processor for long stretches: a test whose outcome hangs
// on how soon a thread gets to run calls LT_SKIP_WHEN_EMULATED(why).
#ifndef LUMATUNER_TESTS_EMULATED_H
#define LUMATUNER_TESTS_EMULATED_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace lttest {

// Empty when this process can start a program built beside it, else why
// not. Found once, by starting this test binary again to list no test.
inline std::string programs_unstartable_reason() {
  static const std::string why = [] {
    std::error_code ec;
    std::string self =
        std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return std::string("/proc/self/exe cannot be read");
    pid_t pid = fork();
    if (pid < 0) return std::string("fork fails");
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(self.c_str(), self.c_str(), "--gtest_list_tests",
            "--gtest_filter=-*", static_cast<char *>(nullptr));
      _exit(errno == ENOEXEC ? 126 : 127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return std::string("waitpid fails");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
      return std::string(
          "the kernel cannot start a program of this test's architecture "
          "(under qemu-user with no binfmt handler for it)");
    return "starting " + self + " again fails";
  }();
  return why;
}

// The emulator named by LUMATUNER_TEST_EMULATOR, which the arm64 and s390x
// test presets set; empty when the tests run natively.
inline std::string emulator() {
  const char *e = std::getenv("LUMATUNER_TEST_EMULATOR");
  return e != nullptr ? e : "";
}

}  // namespace lttest

#define LT_REQUIRE_STARTABLE_PROGRAMS()                                   \
  do {                                                                    \
    std::string why_ = ::lttest::programs_unstartable_reason();           \
    if (!why_.empty())                                                    \
      GTEST_SKIP() << "starts programs built for this machine: " << why_; \
  } while (0)

#define LT_SKIP_WHEN_EMULATED(why)                          \
  do {                                                      \
    std::string emulator_ = ::lttest::emulator();           \
    if (!emulator_.empty())                                 \
      GTEST_SKIP() << "under " << emulator_ << ": " << why; \
  } while (0)

#endif
