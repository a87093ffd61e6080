// A message's text made safe to print on a terminal or into a log that one will show.
#pragma once
#include <string>

namespace tool_common {

// TEXT with every byte that a terminal could act on written as an escape, so that a name or a
// request path from outside can neither move the cursor, recolour, retitle, reorder nor split the
// line it is printed in. Escaped: C0 controls and DEL, C1 controls, bidirectional marks, overrides
// and isolates, the line and paragraph separators, and every byte that is not part of valid UTF-8
// (overlong forms and surrogates included) as "\xNN"; the backslash itself as "\x5c", so that an
// escape never reads as the text it replaces. Valid characters of any other kind stay as they are.
std::string terminal_safe(const std::string &text);

} // namespace tool_common
