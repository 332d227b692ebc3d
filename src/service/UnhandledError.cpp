// Reporting of errors that escape the program's main routine.
#include "service/UnhandledError.h"

#include <exception>
#include <iostream>

int RunWithUnhandledErrorHandler(const std::function<int()>& Body) {
  try {
    return Body();
  } catch (const std::exception& E) {
    std::cout << E.what() << std::endl;
  } catch (...) {
    std::cout << "Unknown error" << std::endl;
  }
  return 1;
}
