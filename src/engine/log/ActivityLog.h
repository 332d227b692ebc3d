// The activity log "TVN.log" in the data directory: one entry per line, each entry
// the date-time text (DateTimeText.h), one TAB and the message, every line ending
// in CR LF. Both programs and the scan run append to the same file.
//
// An append is serialised against every other Torvane writer: inside the process by
// a mutex, across processes by an advisory lock on "TVN.log.lock" beside the log.
// When the file already ends every line with CR LF the entry is simply appended
// (O_APPEND + fsync); a side file "TVN.log.clean" remembers up to which size, inode
// and change time the file is known clean, so that a long log is not read again at
// every append. Otherwise the whole file is rewritten with CR LF line ends (entries
// unchanged, text after the last line end counting as one more line) into a
// temporary file that is synced and renamed over the log: a rewrite that fails
// leaves every earlier entry in place.
//
// A failed append raises EActivityLogError to the caller and writes nothing else.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

#include "platform/TorvaneError.h"

class EActivityLogError : public ETorvaneError {
 public:
  using ETorvaneError::ETorvaneError;
};

// Data directory + "TVN.log": the directory text is used as a plain prefix.
std::string ActivityLogPath(const std::string& DataDir);

// Called while the log is still locked, with a descriptor open on the log as it
// stands right after the append and the size it then has. Used by the scan run to
// copy the log; read it with pread/copy_file_range at explicit offsets.
using TLogSnapshot = std::function<void(int Fd, off_t Size)>;

// Appends DateTimeText() + TAB + Message to the log at LogPath.
void AppendLogEntry(const std::string& LogPath, const std::string& Message,
                    const TLogSnapshot& AfterAppend = {});

// Appends Line as it stands (already formatted, without its CR LF) as one entry.
void AppendLogLine(const std::string& LogPath, const std::string& Line,
                   const TLogSnapshot& AfterAppend = {});

// Test seam: whether an append flushes the log to disk (fsync) before it returns.
// On by default. The many-writer tests turn it off so that thousands of appends do
// not wait on a busy disk; locking, line ends and rewrites stay exactly the same.
void SetActivityLogSync(bool On);

// The hosts' variant (desktop manager and service): appends Message to the log of
// DataDir only while CheckLog ("Log Actions") is true, and makes no copy.
void WriteLog(const std::string& DataDir, const std::string& Message, bool CheckLog);
