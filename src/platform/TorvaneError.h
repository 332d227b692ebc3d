// ETorvaneError: the root of Torvane's own exception types. Failures travel as
// exceptions carrying the system's text; catching this type catches every failure
// that Torvane raises on purpose (as opposed to std::bad_alloc and the like).
#pragma once

#include <stdexcept>
#include <string>

class ETorvaneError : public std::runtime_error {
 public:
  explicit ETorvaneError(const std::string& Message) : std::runtime_error(Message) {}
};
