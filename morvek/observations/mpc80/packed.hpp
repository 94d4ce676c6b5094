// Packed numbers and designations of 80-column records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvek::mpc80 {

// The value of a base-62 digit: 0-9, A-Z worth 10 to 35, a-z worth 36 to 61;
// nothing for any other character.
std::optional<unsigned> base62_digit(char c) noexcept;

// The number in columns 1-5: five decimal digits, a letter standing for the
// ten-thousands ("A0345" is 100345), or "~" and four base-62 digits for
// 620000 and above. Nothing when the field holds no number.
std::optional<std::uint64_t> unpack_number(std::string_view columns_1_to_5) noexcept;

// The unpacked provisional designation of an asteroid in columns 6-12
// ("K04M04N" is "2004 MN4", "J98S00F" is "1998 SF"); nothing when the field
// is not a packed provisional designation.
std::optional<std::string> unpack_provisional(std::string_view columns_6_to_12);

// A comet's designations: with a type letter (P, C, D, X, I or A) in column
// 5, columns 1-4 give the periodic number ("0009P" is "9P") and a packed
// provisional designation in columns 6-12 gives "C/1996 X4" (a lower-case
// letter in column 12 is the fragment: "P/1993 F2-W"). The reader appends the
// fragment letters of a numbered comet (columns 11-12) to its number.
bool is_comet_type(char c) noexcept;
std::optional<std::string> unpack_comet_number(std::string_view columns_1_to_5);
std::optional<std::string> unpack_comet_provisional(char type, std::string_view columns_6_to_12);

}  // namespace morvek::mpc80
