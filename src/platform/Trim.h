// Trim: text without the blanks around it, in one place for Torvane. Each caller
// names its blanks: a table's filter and text-to-number input take " \t", the
// kernel's files also their line ends.
#pragma once

#include <string_view>

namespace platform {

// Text without the characters of Blanks at its end.
inline std::string_view TrimEnd(std::string_view Text, std::string_view Blanks = " \t") {
  const auto End = Text.find_last_not_of(Blanks);
  return End == std::string_view::npos ? std::string_view() : Text.substr(0, End + 1);
}

// Text without the characters of Blanks at either end.
inline std::string_view Trim(std::string_view Text, std::string_view Blanks = " \t") {
  const auto Begin = Text.find_first_not_of(Blanks);
  return Begin == std::string_view::npos ? std::string_view() : TrimEnd(Text.substr(Begin), Blanks);
}

}  // namespace platform
