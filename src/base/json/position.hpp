// Positions in a JSON text, for error messages (internal to the reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace wardend::json {

// The line (1-based) and column of the byte before `end`: the column counts the bytes of its line up to and
// including that byte, so an error at the end of an empty text is at line 1 column 0.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t end);

// Where the value with this ordinal (its completion order when `text` was parsed) ends, as an offset just past
// its last byte; 0 when the text holds no such value.
std::size_t value_end(std::string_view text, std::uint32_t ordinal);

}  // namespace wardend::json
