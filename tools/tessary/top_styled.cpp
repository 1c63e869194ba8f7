/*
 * Builds lines from styled spans and fits them to a width in terminal columns, not bytes. Text
 * enters through add, which keeps spans non-empty and merges neighbours of one style; fitLine,
 * padLine and restyled make new lines and leave their input alone.
 */
#include "top_styled.h"

#include "top_table.h"

namespace tessary::cli {

StyledLine& StyledLine::add(std::string text, Style style) {
  if (text.empty()) return *this;
  if (!spans.empty() && spans.back().style == style) {
    spans.back().text += text;
  } else {
    spans.push_back({std::move(text), style});
  }
  return *this;
}

// Takes the spans but not the fill of `other`, which must not be this same line, as its spans are
// walked while this one grows.
StyledLine& StyledLine::add(const StyledLine& other) {
  for (const Span& span : other.spans) add(span.text, span.style);
  return *this;
}

std::size_t StyledLine::width() const {
  std::size_t total = 0;
  for (const Span& span : spans) total += displayWidth(span.text);
  return total;
}

std::string StyledLine::text() const {
  std::string all;
  for (const Span& span : spans) all += span.text;
  return all;
}

StyledLine plainLine(std::string text) {
  StyledLine line;
  line.add(std::move(text));
  return line;
}

StyledLine fitLine(const StyledLine& line, std::size_t width) {
  StyledLine out;
  out.fill = line.fill;
  std::size_t left = width;
  for (std::size_t i = 0; i < line.spans.size(); ++i) {
    const Span& span = line.spans[i];
    const std::size_t spanWidth = displayWidth(span.text);
    // The width of the later spans decides whether text gets lost. Two spans of 6 columns in a
    // width of 10 keep the first whole and cut the second to 3 columns and "+". A span that
    // exactly fills the width with more text after it also needs the mark; the blank added before
    // its cut brings that about.
    std::size_t rest = 0;
    for (std::size_t j = i + 1; j < line.spans.size(); ++j) rest += displayWidth(line.spans[j].text);
    if (spanWidth + rest <= left) {
      // Everything from here on fits.
      for (std::size_t j = i; j < line.spans.size(); ++j) out.add(line.spans[j].text, line.spans[j].style);
      return out;
    }
    if (spanWidth < left) {
      out.add(fitText(span.text, spanWidth), span.style);
      left -= spanWidth;
      continue;
    }
    // This span reaches the edge: cut it, with the mark.
    out.add(fitText(span.text + " ", left), span.style);
    return out;
  }
  return out;
}

StyledLine padLine(const StyledLine& line, std::size_t width, Style style) {
  StyledLine out = fitLine(line, width);
  const std::size_t used = out.width();
  if (used < width) out.add(std::string(width - used, ' '), style);
  return out;
}

// The text becomes a single span; an empty line still gets its bar from the fill.
StyledLine restyled(const StyledLine& line, Style style) {
  StyledLine out;
  out.fill = style;
  out.add(line.text(), style);
  return out;
}

}  // namespace tessary::cli
