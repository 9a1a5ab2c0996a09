// Reading files line by line with pooled 1 MiB buffers, and the binary probe.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace tarnwick::toolkits {

inline constexpr size_t kScannerBufSize = 1 << 20;  // also the longest line that can be read

// Calls on_line(number, line) for each line of the open file (line ends "\n",
// a "\r" before it removed); on_line returns false to stop. A line longer than
// the buffer ends the scan with an error.
Status ScanLines(int fd, const std::function<bool(size_t, std::string_view)>& on_line);

// Finds the lines containing needle (or matched by match, when given) without
// splitting the whole file into lines: on_match(number, line) per matching
// line; returns false to stop. Same limits as ScanLines.
Status FindLines(int fd, std::string_view needle, const std::function<bool(std::string_view)>* match,
                 const std::function<bool(size_t, std::string_view)>& on_match);

// True when the first 512 bytes of the file hold a zero byte.
bool IsBinaryFile(int fd);

}  // namespace tarnwick::toolkits
