// Names compared without regard to case, the way Torvane's designs compare them
// (registry keys and values, table field names, command switches): ASCII letters
// only, every other byte as it stands, whatever the locale says.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

constexpr char AsciiUpper(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }
constexpr char AsciiLower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

// Text with its ASCII letters in lower (upper) case, every other byte as it stands.
inline std::string AsciiLowerCase(std::string Text) {
  for (char& C : Text) C = AsciiLower(C);
  return Text;
}
inline std::string AsciiUpperCase(std::string Text) {
  for (char& C : Text) C = AsciiUpper(C);
  return Text;
}

// True when A and B are the same text apart from the case of ASCII letters.
constexpr bool SameText(std::string_view A, std::string_view B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return AsciiLower(X) == AsciiLower(Y); });
}

// An ordering that agrees with SameText (for sets and maps keyed by name).
constexpr bool LessText(std::string_view A, std::string_view B) {
  return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(), [](char X, char Y) {
    return static_cast<unsigned char>(AsciiLower(X)) < static_cast<unsigned char>(AsciiLower(Y));
  });
}

}  // namespace platform
