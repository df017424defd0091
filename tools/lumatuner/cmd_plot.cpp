// plot: the tuner's constellation from its plot samples, in braille dots
// and optionally as an SVG picture.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "command.h"
#include "commands.h"
#include "device.h"
#include "errors.h"
#include "exit_codes.h"

namespace lt {

// Gathers the samples of all reads first, then draws them as text and, if asked, as SVG. A read
// that fails ends the command before anything is drawn, even if earlier reads gave samples.
int cmd_plot(const PlotOptions &o, FILE *out) {
  Device hd = open_or_complain(o.device);
  if (!hd) return kExitUsage;
  std::vector<lumatuner_plot_sample_t> points;
  for (int i = 0; i < o.reads; i++) {
    lumatuner_plot_sample_t *samples = nullptr;
    size_t count = 0;
    // 0 is a refusal by the box, which is asked about by the full variable name; below 0 there was
    // no answer.
    int r = lumatuner_device_get_tuner_plotsample(hd.get(), &samples, &count);
    if (r == 0) {
      std::fprintf(
          stderr, "%s\n",
          refusal_text(
              hd.get(),
              variable_name("plotsample", lumatuner_device_get_tuner(hd.get())))
              .c_str());
      return kExitRefused;
    }
    if (r < 0) {
      no_answer(o.device);
      return kExitUnreachable;
    }
    // Samples of later reads are added to the earlier ones, so more reads give a denser picture.
    points.insert(points.end(), samples, samples + count);
  }
  if (points.empty()) {
    error("%s: the tuner gave no plot samples (is it tuned?)",
          o.device.c_str());
    return kExitRefused;
  }
  // Braille cells: two dots across, four down; values from -2048 to 2047.
  const int dots_x = o.width * 2, dots_y = o.height * 4;
  // One byte per character, row after row, with one bit for each of its eight dots.
  std::vector<uint8_t> cells(static_cast<size_t>(o.width * o.height), 0);
  static const uint8_t bit[4][2] = {
      {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  for (const lumatuner_plot_sample_t &p : points) {
    // Scales 4096 values to the dots across. At width 64 there are 128 dots, and an upper of 0
    // gives 2048 / 4096 * 128 = 64, in column 32. The rows count downwards, so lower is
    // subtracted: 2047 lands on the top row of dots.
    int x = static_cast<int>((p.upper + 2048.0) / 4096.0 * dots_x);
    int y = static_cast<int>((2047.0 - p.lower) / 4096.0 * dots_y);
    // A sample outside the range would index past the cells, so it is left out of the drawing,
    // though the count below still includes it.
    if (x < 0 || y < 0 || x >= dots_x || y >= dots_y) continue;
    // Dot x 5, y 6 falls in column 2, row 1, and takes bit[2][1]. Setting bits with OR lets
    // samples share a cell, and one that repeats a dot changes nothing.
    cells[static_cast<size_t>(y / 4 * o.width + x / 2)] |= bit[y % 4][x % 2];
  }
  std::string text =
      "+" + std::string(static_cast<size_t>(o.width), '-') + "+\n";
  for (int row = 0; row < o.height; row++) {
    text += "|";
    for (int col = 0; col < o.width; col++) {
      unsigned cp = 0x2800u + cells[static_cast<size_t>(row * o.width + col)];
      // The axes show only through cells without dots, so they never hide a sample.
      if (cells[static_cast<size_t>(row * o.width + col)] == 0) {
        bool axis_x = row == o.height / 2, axis_y = col == o.width / 2;
        text += axis_x && axis_y ? "+" : axis_x ? "-" : axis_y ? "|" : " ";
        continue;
      }
      // Writes the code point as three bytes of UTF-8, which suits the whole range 0x2800 to
      // 0x28FF. 0x2801 becomes E2 A0 81.
      text += static_cast<char>(0xE0 | (cp >> 12));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    text += "|\n";
  }
  text += "+" + std::string(static_cast<size_t>(o.width), '-') + "+\n";
  std::fputs(text.c_str(), out);
  std::fprintf(out, "%zu samples of %s\n", points.size(),
               lumatuner_device_get_name(hd.get()));
  // The text drawing is already out by now, so a failure here costs only the SVG file.
  if (!o.svg.empty()) {
    FILE *f = std::fopen(o.svg.c_str(), "w");
    if (!f) {
      error("%s: %s", o.svg.c_str(), std::strerror(errno));
      return kExitFailed;
    }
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
                 lumatuner_device_get_name(hd.get()));
    // SVG counts y downwards, so lower is negated to keep positive values on top, as in the text
    // drawing.
    for (const lumatuner_plot_sample_t &p : points)
      std::fprintf(f, "<circle cx=\"%d\" cy=\"%d\" r=\"24\"/>\n", p.upper,
                   -p.lower);
    std::fprintf(f, "</g>\n</svg>\n");
    // Buffered output may reach the disk only now, so a full disk can first show here.
    if (std::fclose(f) != 0) {
      error("%s: %s", o.svg.c_str(), std::strerror(errno));
      return kExitFailed;
    }
  }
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
    // These limits keep both sizes above zero and the grid at 200 by 100 cells at most, so the int
    // products in cmd_plot() cannot overflow.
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
