// What the commands of torvane-config share (see CommandLine.cpp): exit codes, bad
// input, the reading and checking of input (Input.cpp), and each command's entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/DataModInOut.h"
#include "platform/DataProtection.h"

namespace configtool {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitBadInput = 2;

// Bad input from the command line or standard input: exit 2, nothing written.
class EBadInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- Input.cpp: reading and checking input

// Dir with a '/' at its end; raises for an empty one.
std::string WithSeparator(std::string Dir);

// Text as an id (What names it in the message); raises for anything else.
std::int32_t ParseId(const std::string& Text, const char* What);

// Leaves the cursor on the row whose IdField equals Id; false when none has it.
bool Locate(TMemTable& Table, const char* IdField, std::int32_t Id);

// Text for a terminal, control characters shown as '?'.
std::string Printable(std::string_view Text);

struct TAssignment {
  std::string Field;
  std::string Value;
};

// The FIELD=VALUE arguments from Args[From] on; raises when there are none or one
// has another form.
std::vector<TAssignment> ParseAssignments(const std::vector<std::string>& Args, std::size_t From);

// The longest password line read; the column takes far less, so a longer line is
// refused (by the length check) without being read any further.
constexpr std::size_t PasswordLineLimit = 1024;
// Refresh tokens are longer (Microsoft's run to a few KiB).
constexpr std::size_t RefreshTokenLineLimit = 16 * 1024;

// A password line: room for the whole line is taken at once, so the text never
// moves (a move would leave a copy behind), and it is wiped when done.
class TSecretLine {
 public:
  explicit TSecretLine(std::size_t Limit = PasswordLineLimit) : FLimit(Limit) { FText.reserve(Limit + 1); }
  ~TSecretLine() { platform::WipeString(FText); }
  std::string& Text() { return FText; }
  std::size_t Limit() const { return FLimit; }

 private:
  std::size_t FLimit;
  std::string FText;
};

// Reads the next line of standard input into Line (see Input.cpp); false when input
// ended before anything was read.
bool ReadRawLine(TSecretLine& Line);

// Puts one value into the current row of Table after checking it fits.
void Assign(TMemTable& Table, const char* TableName, const TAssignment& A);

// --- the commands

// Show.cpp: "show [--json]".
int Show(TDmInOut& M, bool Json);

// TableEdits.cpp: "settings", "account" and "address" change the tables.
bool IsChangeCommand(const std::string& What);
int EditTables(TDmInOut& M, const std::vector<std::string>& Args);

// SignIn.cpp: "oauth ACCOUNTID ...".
int OAuth(TDmInOut& M, const std::vector<std::string>& Args);

// Detect.cpp: "account detect ADDRESS" (needs no data directory).
bool IsDetectCommand(const std::vector<std::string>& Args);
int Detect(const std::vector<std::string>& Args);

// DataDirectory.cpp: "datadir [DIR]", the folder a command works in, and "init".
int DataDirCommand(const std::vector<std::string>& Args);
std::optional<std::string> DataDirToUse(const std::optional<std::string>& Option);
// True when no file stands at Path (yet).
bool Missing(const std::string& Path);
int Init(TDmInOut& M, const std::string& Dir);

}  // namespace configtool
