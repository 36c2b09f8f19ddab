// Small text helpers shared across the daemon: UTF-8 validity, lossy conversion, character counting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wardend::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first `max_chars` characters (Unicode scalar values) of valid UTF-8 text; never splits a character.
std::string_view take_chars(std::string_view utf8, std::size_t max_chars);

// True for the characters Unicode calls White_Space.
bool is_unicode_space(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view utf8);

// The pieces of `text` between each `at`, empty ones included; views into `text`.
std::vector<std::string_view> split(std::string_view text, char at);

}  // namespace wardend::text
