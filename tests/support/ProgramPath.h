// ProgramPath: the file a test starts one of Torvane's programs from.
//
// The programs are built into TORVANE_BIN_DIR, inside the clone. A test that runs a
// program as an ordinary user (nobody, when the tests run as root) cannot start it
// from there when the clone lies below a private folder (root's home is mode 0700):
// nobody may not pass through it. Such a test gets a copy of the program in a folder
// below the temporary directory that every user may enter. The copies are made once
// per test process and removed when it ends; the program is the same file, so what
// the test checks of it does not change.
#pragma once

#include <string>

namespace testkit {

// The path of Program (e.g. "torvane-config"). Unprivileged: the test runs it as an
// ordinary user; as root that is a copy that user can reach.
std::string ProgramPath(const std::string& Program, bool Unprivileged = false);

}  // namespace testkit
