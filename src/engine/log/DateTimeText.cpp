// Date-time text: see DateTimeText.h.
#include "engine/log/DateTimeText.h"

#include <array>

namespace {

std::string Format(const char* Pattern, const std::tm& Local) {
  // strftime gives 0 both for "did not fit" and for an empty result; a locale's
  // date or time text is far shorter than this, so 0 is read as empty.
  std::array<char, 256> Buffer{};
  const std::size_t Length = std::strftime(Buffer.data(), Buffer.size(), Pattern, &Local);
  return std::string(Buffer.data(), Length);
}

}  // namespace

std::string DateTimeText(const std::tm& Local) {
  std::string Text = Format("%x", Local);
  if (Local.tm_hour != 0 || Local.tm_min != 0 || Local.tm_sec != 0) {
    Text += ' ';
    Text += Format("%X", Local);
  }
  return Text;
}

std::string DateTimeText() {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  return DateTimeText(Local);
}
