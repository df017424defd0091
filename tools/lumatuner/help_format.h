// Help that fits the terminal. CLI11 prints each description on one line
// however long it is, so the terminal breaks it mid-word; this formatter
// wraps descriptions, summaries and footers at spaces instead, keeping
// CLI11's layout (names in the left column, descriptions from column 30).
#ifndef LUMATUNER_TOOL_HELP_FORMAT_H
#define LUMATUNER_TOOL_HELP_FORMAT_H

#include <CLI/CLI.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace lt {

// text in lines of at most width columns, broken at spaces. A word longer
// than width breaks after its commas, if it has any ("a,b,c" is a list),
// and otherwise stands alone on its line, whole. The text's own line
// breaks are kept; runs of spaces become one.
std::vector<std::string> wrap_words(const std::string &text, size_t width);

// One entry of a help list: two spaces and left, then description wrapped
// beside it from column `column` to `width` (below left when left reaches
// the column), and a line break. On a terminal too narrow for 20 columns
// of description beside the names, the description goes below, indented
// by 6.
std::string help_entry(const std::string &left, const std::string &description,
                       size_t column, size_t width);

class WrappingFormatter : public CLI::Formatter {
 public:
  explicit WrappingFormatter(size_t width) : width_(width) {}

  std::string make_option(const CLI::Option *opt,
                          bool is_positional) const override;
  std::string make_subcommand(const CLI::App *sub) const override;
  std::string make_description(const CLI::App *app) const override;
  std::string make_footer(const CLI::App *app) const override;

 private:
  size_t width_;
};

// The width for help on stdout: the terminal's, 80 when it is none.
size_t help_width();

}  // namespace lt

#endif
