// Date-time text of Torvane's activity log and status line: the local date in the
// process's short date format and the local time in its long time format (the C
// locale's "%x" and "%X" as set by setlocale), joined by one space. At exactly
// midnight (h:m:s all 0) the space and the time are left out.
#pragma once

#include <ctime>
#include <string>

// The text for a broken-down local time.
std::string DateTimeText(const std::tm& Local);

// The text for the current local time.
std::string DateTimeText();
