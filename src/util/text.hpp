#pragma once
// Text rules shared by the identity and credential code: trimming removes leading and trailing
// Unicode White_Space (never inner white space) and lengths count Unicode scalar values. And the
// one way text from elsewhere (a server, the page, a peer) is made safe to show: `visible`.
#include <cstddef>
#include <string>
#include <string_view>

namespace bc::text {

std::string_view trim(std::string_view s);
// Scalar values of UTF-8 text (continuation bytes are not counted).
std::size_t char_count(std::string_view s);

// What `visible` keeps of line structure.
enum class Layout {
  // Text of several lines (a banner, a server's question): LF, TAB and CR LF stay as they are.
  Lines,
  // One line (a status, an error, a log message): LF, CR and TAB become \n, \r and \t.
  Line,
  // One line that must read back unambiguously (the page's log lines): as Line, and a backslash
  // becomes \\.
  LogLine,
};

// `s` with everything that could steer a terminal or a reader made visible: C0 controls and DEL as
// \xNN (ESC is \x1b), C1 controls, the bidirectional embeddings, overrides, isolates and marks,
// and the line and paragraph separators as \u{NNNN}, and bytes that are not UTF-8 as \xNN.
// Printable UTF-8 stays as it is; the result is always valid UTF-8.
std::string visible(std::string_view s, Layout layout);

}  // namespace bc::text
