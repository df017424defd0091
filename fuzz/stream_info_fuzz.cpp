// Stream information as the scan handles it: the input after its first
// byte is a run of reads (texts separated by NUL bytes) that the scan's
// private copy follows until it settles, then the copy is split into
// program lines. The lines handed to the callback must be exactly the
// newline-ended lines of the last text read, in order, and the split must
// stop at the callback's first refusal (its index is the first byte).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "channels/scan_text.h"
#include "fuzz_support.h"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t stop_at = data[0];
  std::vector<std::string> reads(1);
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0)
      reads.emplace_back();
    else
      reads.back().push_back(static_cast<char>(data[i]));
  }

  lumatuner::TextCopy copy;
  check(copy.assign(reads[0].c_str()));
  for (size_t i = 1; i < reads.size(); i++) {
    if (!copy.equals(reads[i].c_str())) check(copy.assign(reads[i].c_str()));
    check(copy.equals(reads[i].c_str()));
    check(std::strcmp(copy.data(), reads[i].c_str()) == 0);
  }
  const std::string &last = reads.back();

  std::vector<std::string> want;
  for (size_t from = 0, nl; (nl = last.find('\n', from)) != std::string::npos;
       from = nl + 1)
    want.push_back(last.substr(from, nl - from));

  std::vector<std::string> got;
  int r = lumatuner::each_program_line(copy.data(), [&](const char *line) {
    got.push_back(line);
    return got.size() - 1 == stop_at ? 0 : 1;
  });
  if (stop_at < want.size()) {
    check(r == 0 && got.size() == stop_at + 1);
    want.resize(stop_at + 1);
  } else {
    check(r == 1);
  }
  check(got == want);
  return 0;
}
