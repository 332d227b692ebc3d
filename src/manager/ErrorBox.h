// The desktop manager's standard error box: a failure that reaches a handler of
// the user interface is shown with its message, and the program goes on.
#pragma once

#include <functional>
#include <string>

// Shows Message in a modal error box titled "Torvane".
void ShowErrorBox(const std::string& Message);

// Runs Action; an exception it raises is shown in the error box. True when Action
// ended normally.
bool RunGuarded(const std::function<void()>& Action);
