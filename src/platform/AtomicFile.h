// Whole-file reads and atomic whole-file replacement.
//
// ReplaceFile writes the new content to a temporary file in the same folder,
// flushes it to disk, renames it over the old file and flushes the folder: a
// reader opening the path sees the old or the new content, never a mixture, and a
// crash at any point leaves the old file (or the new one) complete. The temporary
// file is removed again on every error path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Replaces Path with Content; the file gets Mode. Returns 0, or the errno of the
// step that failed (nothing has changed at Path then).
int ReplaceFile(const std::string& Path, std::string_view Content, mode_t Mode);

// The same, with the new file's rights given by Prepare: it is called with the
// descriptor of the new, still empty file before anything is written to it, and
// returns 0 or an errno that stops the replacement.
int ReplaceFile(const std::string& Path, std::string_view Content, const std::function<int(int Fd)>& Prepare);

// Reads the whole of a regular file. nullopt with Error set to the errno when it
// cannot be opened or read (ErrNotRegularFile for a FIFO, socket or device, which
// is refused without waiting; see FileIo.h); a file longer than Limit bytes fails
// with EFBIG.
std::optional<std::string> ReadWholeFile(const std::string& Path, std::size_t Limit, int& Error);

// Reads what is left of the open file Fd, like ReadWholeFile.
std::optional<std::string> ReadWholeFd(int Fd, std::size_t Limit, int& Error);

// Test seam: when set, ReplaceFile calls it after the temporary file is complete
// and flushed, just before the rename (tests kill a saving process there).
extern void (*ReplaceFileBeforeRenameHook)(const std::string& TempPath);

}  // namespace platform
