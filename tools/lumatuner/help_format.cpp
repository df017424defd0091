/*
 * Lays out help text for CLI11 at a given width. The WrappingFormatter overrides send options and
 * subcommands through help_entry and descriptions and footers through wrap_block, and both rely on
 * wrap_words to break the lines. Widths are counted in UTF-8 characters by columns, not in bytes,
 * so accented text still lines up.
 */
#include "help_format.h"

#include <unistd.h>

#include <algorithm>

#include "terminal.h"

namespace lt {

namespace {

// Descriptions beside the names need this many columns; on a terminal
// narrower than that they go below the names, indented less.
constexpr size_t kMinDescriptionWidth = 20;
constexpr size_t kNarrowIndent = 6;

// Columns of UTF-8 text: its bytes less the continuation bytes.
size_t columns(const std::string &s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) n++;
  return n;
}

// Each line of text wrapped, joined with line breaks; text's final line
// break, if any, is kept.
std::string wrap_block(const std::string &text, size_t width) {
  bool newline = !text.empty() && text.back() == '\n';
  std::vector<std::string> lines =
      wrap_words(newline ? text.substr(0, text.size() - 1) : text, width);
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
  return newline ? out + "\n" : out;
}

}  // namespace

std::vector<std::string> wrap_words(const std::string &text, size_t width) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\n', at);
    std::string paragraph =
        text.substr(at, end == std::string::npos ? end : end - at);
    std::string line;
    // Puts piece on the current line if it fits, else starts a new line with it. A glued piece
    // follows without a space, which keeps the parts of a comma list together; at a line break the
    // gap is dropped.
    auto add = [&](const std::string &piece, bool glued) {
      std::string gap = glued ? "" : " ";
      if (line.empty()) {
        line = piece;
      } else if (columns(line) + columns(gap) + columns(piece) <= width) {
        line += gap + piece;
      } else {
        lines.push_back(line);
        line = piece;
      }
    };
    size_t word_at = 0;
    while (word_at < paragraph.size()) {
      size_t word_end = paragraph.find(' ', word_at);
      if (word_end == std::string::npos) word_end = paragraph.size();
      std::string word = paragraph.substr(word_at, word_end - word_at);
      word_at = word_end + 1;
      if (word.empty()) continue;
      if (columns(word) <= width) {
        add(word, false);
        continue;
      }
      // A list too long for a line ("a,b,c") breaks after its commas.
      size_t piece_at = 0;
      // With width 10, "aaa,bbb,ccc" has 11 columns and splits into "aaa,", "bbb," and "ccc",
      // giving the lines "aaa,bbb," and "ccc".
      while (piece_at < word.size()) {
        size_t comma = word.find(',', piece_at);
        size_t piece_end = comma == std::string::npos ? word.size() : comma + 1;
        add(word.substr(piece_at, piece_end - piece_at), piece_at > 0);
        piece_at = piece_end;
      }
    }
    // Pushed even when empty, so blank lines in the text survive and an empty text still gives one
    // line.
    lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

std::string help_entry(const std::string &left, const std::string &description,
                       size_t column, size_t width) {
  std::string out = "  " + left;
  if (description.empty()) return out + "\n";
  // With column 30, a width of 49 is narrow and 50 is not.
  bool narrow = width < column + kMinDescriptionWidth;
  size_t indent = narrow ? kNarrowIndent : column;
  // A left part of 29 columns still leaves one space before column 30; at 30 or more the
  // description has to start on the next line.
  if (narrow || columns(out) >= column)
    out += "\n" + std::string(indent, ' ');
  else
    out += std::string(column - columns(out), ' ');
  std::vector<std::string> lines =
      wrap_words(description, width > indent ? width - indent : 1);
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += "\n" + std::string(indent, ' ');
    out += lines[i];
  }
  return out + "\n";
}

std::string WrappingFormatter::make_option(const CLI::Option *opt,
                                           bool is_positional) const {
  return help_entry(
      make_option_name(opt, is_positional) + make_option_opts(opt),
      make_option_desc(opt), get_column_width(), width_);
}

std::string WrappingFormatter::make_subcommand(const CLI::App *sub) const {
  return help_entry(sub->get_display_name(true), sub->get_description(),
                    get_column_width(), width_);
}

std::string WrappingFormatter::make_description(const CLI::App *app) const {
  return wrap_block(CLI::Formatter::make_description(app), width_);
}

std::string WrappingFormatter::make_footer(const CLI::App *app) const {
  return wrap_block(CLI::Formatter::make_footer(app), width_);
}

size_t help_width() {
  if (!is_terminal(STDOUT_FILENO)) return 80;
  return static_cast<size_t>(terminal_columns(STDOUT_FILENO));
}

}  // namespace lt
