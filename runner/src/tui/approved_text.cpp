#include "tui/approved_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "tui/kit/cell_buffer.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Drawn as nothing, or reordering what comes after: text hidden in plain
// sight. The cell buffer drops or joins these; here they are named.
bool is_invisible(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

std::string escape_of(char32_t c) {
  switch (c) {
    case U'\t':
      return "\\t";
    case U'\r':
      return "\\r";
    case 0:
      return "\\0";
    default:
      return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

void add_span(kit::Line& line, std::string text, const kit::Style& style) {
  if (text.empty()) return;
  if (!line.spans.empty() && line.spans.back().style == style) {
    line.spans.back().text += text;
  } else {
    line.spans.push_back(kit::Span{std::move(text), style});
  }
}

}  // namespace

kit::Style escape_style() {
  return kit::Style{kit::colors::kMagenta, std::nullopt, kit::effects::kReversed};
}

std::vector<kit::Line> shown_whole(std::string_view text, const kit::Style& style,
                                   std::vector<kit::Span> lead) {
  std::vector<kit::Line> out(1);
  out.back().spans = std::move(lead);
  const kit::Style escaped = style.patch(escape_style());
  std::size_t plain_from = 0;
  auto flush_plain = [&](std::size_t to) {
    add_span(out.back(), std::string(text.substr(plain_from, to - plain_from)), style);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const util::DecodedChar d = util::decode_utf8_at(text, pos);
    const std::size_t len = std::max<std::size_t>(d.length, 1);
    if (d.valid && d.code_point == U'\n') {
      flush_plain(pos);
      add_span(out.back(), "↵", kit::with_effects(kit::effects::kDim));
      out.emplace_back();
    } else if (!d.valid) {
      flush_plain(pos);
      std::string bytes;
      for (std::size_t i = 0; i < len; ++i)
        fmt::format_to(std::back_inserter(bytes), "\\x{:02X}",
                       static_cast<unsigned char>(text[pos + i]));
      add_span(out.back(), std::move(bytes), escaped);
    } else if (is_control(d.code_point) || is_invisible(d.code_point)) {
      flush_plain(pos);
      add_span(out.back(), escape_of(d.code_point), escaped);
    } else {
      pos += len;
      continue;
    }
    pos += len;
    plain_from = pos;
  }
  flush_plain(text.size());
  return out;
}

std::vector<kit::Line> wrap_every_character(const std::vector<kit::Line>& lines,
                                            std::uint16_t width) {
  std::vector<kit::Line> rows;
  if (width == 0) return rows;
  for (const kit::Line& line : lines) {
    const std::size_t hang = std::min<std::size_t>(line.hang, width / 2);
    rows.emplace_back();
    rows.back().style = line.style;
    std::size_t used = 0, row_start = 0;
    for (const kit::Span& span : line.spans) {
      const std::string_view t = span.text;
      std::size_t from = 0;
      for (std::size_t pos = 0; pos < t.size();) {
        const util::DecodedChar d = util::decode_utf8_at(t, pos);
        const std::size_t len = std::max<std::size_t>(d.length, 1);
        const unsigned w = kit::char_width(d.valid ? d.code_point : U'\uFFFD');
        // A character that fits on no row goes on one of its own.
        if (w > 0 && used + w > width && used > row_start) {
          add_span(rows.back(), std::string(t.substr(from, pos - from)), span.style);
          from = pos;
          rows.emplace_back();
          rows.back().style = line.style;
          if (hang > 0) add_span(rows.back(), std::string(hang, ' '), line.style);
          used = row_start = hang;
        }
        used += w;
        pos += len;
      }
      add_span(rows.back(), std::string(t.substr(from)), span.style);
    }
  }
  return rows;
}

}  // namespace korvel::tui
