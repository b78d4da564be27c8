// Text from outside (a setting's value, a server's reply, a system's or a
// socket's error text) made fit for one line of a message, a reply or a
// log. Each line has its reader, and so each function its rule: a quoted
// value keeps every byte's place, a reply to a newsreader is plain ASCII
// words, an error report keeps a localized system text's letters, and a
// log line that quotes its fields itself only needs the CR LF gone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace one_line {

// At most `limit` bytes of `text`, each byte outside printable ASCII shown
// as '?'; with `markCut`, "..." follows a text that was cut. For quoting a
// value as it was given.
std::string Excerpt(std::string_view text, std::size_t limit, bool markCut);

// Printable ASCII words: control and non-ASCII bytes become blanks, each run
// of blanks one blank, none at either end; at most `limit` bytes. For a
// reply line that goes to a newsreader.
std::string AsciiWords(std::string_view text, std::size_t limit);

// Control bytes (below 0x20, and DEL) removed, a run of them between two
// pieces of text replaced by one blank; every other byte kept (UTF-8 of a
// localized system text too). A text longer than `limit` is cut to
// `limit` - 3 bytes and "...". For an error report.
std::string WithoutControls(std::string_view text, std::size_t limit);

// Each CR LF pair as one blank, nothing else changed: a socket error's
// two-line message ("Socket Error # 10054" CR LF "Connection reset by
// peer.") on one line, for a log line that quotes its fields itself.
std::string CrLfAsBlank(std::string_view text);

}  // namespace one_line
