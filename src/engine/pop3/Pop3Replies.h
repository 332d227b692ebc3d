// Pop3Replies: how the POP3 client reads the server's answers, shared by its files:
// status lines, numbers in them, and the wording of a refusal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pop3 {

inline // Reads an unsigned decimal number at Pos (blanks before it skipped); false when there
// is none or it does not fit.
bool ReadNumber(std::string_view Text, std::size_t& Pos, std::uint64_t& Value) {
  while (Pos < Text.size() && Text[Pos] == ' ') ++Pos;
  if (Pos >= Text.size() || Text[Pos] < '0' || Text[Pos] > '9') return false;
  Value = 0;
  for (; Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9'; ++Pos) {
    const auto Digit = static_cast<std::uint64_t>(Text[Pos] - '0');
    if (Value > (UINT64_MAX - Digit) / 10) return false;
    Value = Value * 10 + Digit;
  }
  return true;
}

inline // How a refused command is told: What, and the server's reply cleaned for display.
std::string RefusedText(std::string_view What, const std::string& Reply) {
  return "POP3 server refused " + std::string(What) + ": " + Reply;
}

inline bool IsOk(std::string_view Line) {
  return Line.size() >= 3 && Line.substr(0, 3) == "+OK" && (Line.size() == 3 || Line[3] == ' ');
}

inline // A POP3 status line (or the "+" of a SASL exchange): what may follow a message.
bool IsStatus(std::string_view Line) {
  return Line.substr(0, 3) == "+OK" || Line.substr(0, 4) == "-ERR" || Line == "+" || Line.substr(0, 2) == "+ ";
}

}  // namespace pop3
