/*
 * Builds and reads a maildir for a real server under test. The constructor creates new/, cur/ and
 * tmp/ and gives them to the mail user. Add writes each message into tmp/, gives it to that user
 * and renames it into new/. Files lists new/ and cur/ sorted by name, and Messages, Count and
 * WaitCount all read through it, so each result reflects what is on disk at that moment rather
 * than any kept state.
 */
#include "support/Maildir.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/TempRoot.h"

namespace testkit {

namespace fs = std::filesystem;

namespace {

void GiveTo(const fs::path& P, uid_t Uid, gid_t Gid) {
  if (::chown(P.c_str(), Uid, Gid) != 0) throw std::runtime_error("Maildir: cannot give " + P.string() + " to its user");
}

}  // namespace

Maildir::Maildir(fs::path Dir, uid_t Uid, gid_t Gid) : FDir(std::move(Dir)), FUid(Uid), FGid(Gid) {
  // create_directories also creates FDir itself and does not fail when the directories already
  // exist.
  for (const char* Sub : {"new", "cur", "tmp"}) fs::create_directories(FDir / Sub);
  // The folder itself is handed over as well as its subdirectories.
  for (const fs::path& P : {FDir, FDir / "new", FDir / "cur", FDir / "tmp"}) GiveTo(P, FUid, FGid);
}

// Drops each CR that is directly followed by LF and keeps every other byte. For example,
// "a\r\nb\rc\r\n" becomes "a\nb\rc\n", so a lone CR survives.
std::string Maildir::Stored(const std::string& Crlf) {
  std::string Out;
  for (std::size_t I = 0; I < Crlf.size(); ++I)
    if (!(Crlf[I] == '\r' && I + 1 < Crlf.size() && Crlf[I + 1] == '\n')) Out += Crlf[I];
  return Out;
}

void Maildir::Add(const std::string& Raw) {
  char Name[64];
  // The name starts with a fixed base plus FAdded, printed ten digits wide. With FAdded 0 and 1
  // the leading parts are 1600000000 and 1600000001, so lexical order equals the order the
  // messages were added.
  std::snprintf(Name, sizeof Name, "%010u.M%uP%d.torvane", 1600000000u + FAdded, FAdded, static_cast<int>(::getpid()));
  ++FAdded;
  const fs::path Tmp = FDir / "tmp" / Name;
  {
    std::ofstream Out(Tmp, std::ios::binary | std::ios::trunc);
    Out << Raw;
    // The inner block closes the stream before chown and rename, so the file is complete before it
    // reaches new/.
    if (!Out.flush()) throw std::runtime_error("Maildir: cannot write " + Tmp.string());
  }
  GiveTo(Tmp, FUid, FGid);
  // The rename stays within the folder, so new/ shows either the whole message or nothing.
  fs::rename(Tmp, FDir / "new" / Name);
}

std::vector<fs::path> Maildir::Files() const {
  std::vector<fs::path> Files;
  for (const char* Sub : {"new", "cur"})
    for (const auto& E : fs::directory_iterator(FDir / Sub))
      if (E.is_regular_file()) Files.push_back(E.path());
  // A server renames a message it has seen into cur/ with flags after a colon; the
  // name before them still gives the order.
  std::sort(Files.begin(), Files.end(),
            [](const fs::path& A, const fs::path& B) { return A.filename() < B.filename(); });
  return Files;
}

std::vector<std::string> Maildir::Messages() const {
  std::vector<std::string> Out;
  // Messages come back in the name order that Files sorts.
  for (const auto& P : Files()) Out.push_back(ReadFile(P));
  return Out;
}

std::size_t Maildir::Count() const { return Files().size(); }

bool Maildir::WaitCount(std::size_t Count, std::chrono::milliseconds Limit) const {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  // Polls every 10 ms; a poll with no descriptors only sleeps. The deadline is checked only after
  // a mismatch, so a count that already matches returns true even with a zero Limit.
  while (this->Count() != Count) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

}  // namespace testkit
