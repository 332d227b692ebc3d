// Whether the user running TorvaneManager may use the data directory. The package
// makes it root's and the group "torvane"'s (2770), and starts the manager at every
// log-in of every user: a user outside the group cannot read the tables, and only an
// administrator can change that, by adding the user to the directory's group.
#pragma once

#include <optional>
#include <string>

struct TDataDirRefusal {
  std::string DataDir;
  std::string Reason;  // the system's, e.g. "Permission denied"
  std::string User;    // the user running the program
  std::string Group;   // the group that owns the data directory ("torvane" when it cannot be told)
};

// nullopt when the data directory (and each table file in it) can be read; also when
// it does not exist (yet) or no data directory is set: loading the tables reports that.
std::optional<TDataDirRefusal> DataDirRefusal(const std::string& DataDir);

// The error box's text: what is wrong, and the command an administrator runs.
std::string RefusalBoxText(const TDataDirRefusal& Refusal);
// The one journal line of a start from the autostart entry, which ends quietly.
std::string RefusalJournalLine(const TDataDirRefusal& Refusal);
