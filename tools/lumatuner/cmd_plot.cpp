// plot: the tuner's constellation from its plot samples, in braille dots
// and optionally as an SVG picture.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "commands.h"
#include "device.h"
#include "errors.h"
#include "exit_codes.h"

namespace lt {

namespace {

using Samples = std::vector<lumatuner_plot_sample_t>;

// o.reads sets of samples into *points; an exit code other than kExitOk,
// having said why, when the tuner refuses or does not answer.
int read_samples(const PlotOptions &o, lumatuner_device_t *hd,
                 Samples *points) {
  // The first failed read ends the loop, and the caller then draws nothing, even if earlier sets
  // were already added to *points.
  for (int i = 0; i < o.reads; i++) {
    lumatuner_plot_sample_t *samples = nullptr;
    size_t count = 0;
    int r = lumatuner_device_get_tuner_plotsample(hd, &samples, &count);
    // 0 is a refusal by the box, whose own text is fetched and printed; a negative result is no
    // answer at all. The two lead to different exit codes.
    if (r == 0) {
      std::fprintf(
          stderr, "%s\n",
          refusal_text(
              hd, variable_name("plotsample", lumatuner_device_get_tuner(hd)))
              .c_str());
      return kExitRefused;
    }
    if (r < 0) {
      no_answer(o.device);
      return kExitUnreachable;
    }
    // The samples are copied before the next read, so *points does not depend on the library's
    // array afterwards.
    points->insert(points->end(), samples, samples + count);
  }
  return kExitOk;
}

// The samples in braille cells, two dots across and four down, framed,
// with the axes where a cell holds no dot; values run from -2048 to 2047.
std::string braille_plot(const Samples &points, int width, int height) {
  // A width of 40 and a height of 20 give a grid of 80 by 80 dots.
  const int dots_x = width * 2, dots_y = height * 4;
  std::vector<uint8_t> cells(static_cast<size_t>(width * height), 0);
  // Indexed by the dot's row in the cell, then its column. Each entry is a different bit, so
  // several dots in one cell combine with OR.
  static const uint8_t bit[4][2] = {
      {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  for (const lumatuner_plot_sample_t &p : points) {
    // Scales -2048..2047 to the dot grid. With 80 dots across, -2048 gives 0 and 2047 gives 79.98,
    // cut to 79. The vertical value is subtracted from 2047 because text rows grow downwards, so
    // the largest value lands in the top row.
    int x = static_cast<int>((p.upper + 2048.0) / 4096.0 * dots_x);
    int y = static_cast<int>((2047.0 - p.lower) / 4096.0 * dots_y);
    // Keeps the index below within cells: a value of 2048, for example, would give x equal to
    // dots_x, so it is dropped.
    if (x < 0 || y < 0 || x >= dots_x || y >= dots_y) continue;
    // On the 80 by 80 grid a sample with upper 100 and lower 0 has x 41 and y 39: text row 9,
    // column 20, so cell 9 * 40 + 20 = 380 and bit[3][1].
    cells[static_cast<size_t>(y / 4 * width + x / 2)] |= bit[y % 4][x % 2];
  }
  const std::string rule =
      "+" + std::string(static_cast<size_t>(width), '-') + "+\n";
  std::string text = rule;
  for (int row = 0; row < height; row++) {
    text += "|";
    for (int col = 0; col < width; col++) {
      uint8_t cell = cells[static_cast<size_t>(row * width + col)];
      if (cell == 0) {
        // With an even size the centre falls between two cells, and the axis takes the one below
        // or to the right of it. Axes fill empty cells only, so they never hide a sample.
        bool axis_x = row == height / 2, axis_y = col == width / 2;
        text += axis_x && axis_y ? "+" : axis_x ? "-" : axis_y ? "|" : " ";
        continue;
      }
      // The Unicode braille block starts at U+2800 and the low eight bits are the dot pattern.
      // Every such code point takes three bytes in UTF-8, written out here: cell 0x01 is U+2801,
      // bytes E2 A0 81.
      unsigned cp = 0x2800u + cell;
      text += static_cast<char>(0xE0 | (cp >> 12));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    text += "|\n";
  }
  return text + rule;
}

// The samples as an SVG picture; false, having said why, when the file
// cannot be written.
bool write_svg(const std::string &path, const char *name,
               const Samples &points) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) {
    error("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // The viewBox spans the range of the samples, so they are written in their own units and the
  // viewer does the scaling.
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" "
               "height=\"512\" viewBox=\"-2048 -2048 4096 4096\">\n"
               "<title>Constellation of %s</title>\n"
               "<rect x=\"-2048\" y=\"-2048\" width=\"4096\" "
               "height=\"4096\" fill=\"#101418\"/>\n"
               "<line x1=\"-2048\" y1=\"0\" x2=\"2048\" y2=\"0\" "
               "stroke=\"#506070\" stroke-width=\"8\"/>\n"
               "<line x1=\"0\" y1=\"-2048\" x2=\"0\" y2=\"2048\" "
               "stroke=\"#506070\" stroke-width=\"8\"/>\n"
               "<g fill=\"#40e070\">\n",
               name);
  // SVG's y axis points down, so the sign is turned to keep positive values at the top, as in the
  // braille plot.
  for (const lumatuner_plot_sample_t &p : points)
    std::fprintf(f, "<circle cx=\"%d\" cy=\"%d\" r=\"24\"/>\n", p.upper,
                 -p.lower);
  std::fprintf(f, "</g>\n</svg>\n");
  // fclose writes out what is still buffered, so a full disk may show only here.
  if (std::fclose(f) != 0) {
    error("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

// Reads all sets first, then prints the braille plot, then writes the SVG if asked. The plot is
// therefore already on out when the SVG fails and the result is kExitFailed. The handle stays
// owned here; the helpers only borrow it.
int cmd_plot(const PlotOptions &o, FILE *out) {
  Device hd = open_or_complain(o.device);
  if (!hd) return kExitUsage;
  Samples points;
  int read = read_samples(o, hd.get(), &points);
  if (read != kExitOk) return read;
  // The reads can succeed and still bring no samples; that ends here rather than as an empty
  // frame.
  if (points.empty()) {
    error("%s: the tuner gave no plot samples (is it tuned?)",
          o.device.c_str());
    return kExitRefused;
  }
  std::fputs(braille_plot(points, o.width, o.height).c_str(), out);
  std::fprintf(out, "%zu samples of %s\n", points.size(),
               lumatuner_device_get_name(hd.get()));
  if (!o.svg.empty() &&
      !write_svg(o.svg, lumatuner_device_get_name(hd.get()), points))
    return kExitFailed;
  return kExitOk;
}

namespace {

class PlotCommand : public Command {
 public:
  PlotCommand()
      : Command("plot",
                "Draw the tuner's constellation from its plot samples") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("DEVICE", options_.device, "The box and tuner")->required();
    cmd->add_option("--svg", options_.svg, "Also write it as an SVG file")
        ->type_name("FILE");
    cmd->add_option("--reads", options_.reads, "Sample sets to read")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    // braille_plot does not check its sizes; these ranges keep them positive and the grid at no
    // more than 200 by 100 cells.
    cmd->add_option("--width", options_.width, "Width in characters")
        ->check(CLI::Range(8, 200))
        ->capture_default_str();
    cmd->add_option("--height", options_.height, "Height in characters")
        ->check(CLI::Range(4, 100))
        ->capture_default_str();
  }

  int run() override { return cmd_plot(options_, stdout); }

 private:
  PlotOptions options_;
};

}  // namespace

std::unique_ptr<Command> plot_command() {
  return std::make_unique<PlotCommand>();
}

}  // namespace lt
