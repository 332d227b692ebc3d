// The service program's handler for unhandled errors: an error that no part of the
// program catches ends the program with exit code 1, its text written to standard
// output (where an administrator running a command sees it; a service has no
// console, and its own errors go to the event log instead).
#pragma once

#include <functional>

// Runs Body and returns its exit code, or 1 after reporting the error that escaped it.
int RunWithUnhandledErrorHandler(const std::function<int()>& Body);
