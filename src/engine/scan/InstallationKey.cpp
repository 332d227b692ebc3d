// InstallationKey: see InstallationKey.h.
#include "engine/scan/InstallationKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "engine/base/EngineError.h"
#include "platform/AtomicFile.h"
#include "platform/Base64.h"
#include "platform/DataProtection.h"
#include "platform/FileIo.h"
#include "platform/DataFile.h"
#include "platform/UniqueFd.h"

namespace {

constexpr std::string_view Heading = "Torvane installation key 1\n";
constexpr std::size_t MaxFileSize = 4096;

// Wipes a string that held key material when it goes out of scope.
struct TWiped {
  std::string& Text;
  ~TWiped() { platform::WipeString(Text); }
};

// The key in Path; nullopt when there is no such file.
std::optional<TMarkKey> ReadKey(const std::string& Path) {
  int Err = 0;
  std::optional<std::string> Text = platform::ReadDataFile(Path, MaxFileSize, Err);
  if (!Text) {
    if (Err == ENOENT) return std::nullopt;
    throw EEngineError("Cannot read the installation key " + Path + ": " + platform::ReasonText(Err));
  }
  TWiped WipeText{*Text};
  const std::string Damaged = "The installation key " + Path + " is damaged; remove it, and the next scan makes a new one";
  std::string_view Rest(*Text);
  if (Rest.substr(0, Heading.size()) != Heading || Rest.back() != '\n') throw EEngineError(Damaged);
  Rest.remove_prefix(Heading.size());
  Rest.remove_suffix(1);
  std::optional<std::string> Bytes = platform::Base64Decode(Rest);
  if (!Bytes) throw EEngineError(Damaged);
  TWiped WipeBytes{*Bytes};
  if (Bytes->size() != TMarkKey::Size) throw EEngineError(Damaged);
  return TMarkKey(*Bytes);
}

// A new key in a complete temporary file, linked to Path unless a key is there by then:
// then that one is the installation's.
TMarkKey MakeKey(const std::string& DataDir, const std::string& Path) {
  const auto Fail = [&Path](const char* Step, int Err) {
    return EEngineError("Cannot make the installation key " + Path + " (" + Step + "): " + platform::ReasonText(Err));
  };
  TMarkKey Key = TMarkKey::Generate();
  std::string Text(Heading);
  TWiped WipeText{Text};
  platform::AppendBase64(Text, std::string_view(reinterpret_cast<const char*>(Key.Data()), TMarkKey::Size));
  Text.push_back('\n');

  int Err = 0;
  platform::TTempFile Temp =
      platform::TTempFile::CreateUnique(DataDir + "." + InstallationKeyFileName + ".tmp.XXXXXX", Err);
  if (!Temp.Valid()) throw Fail("create", Err);
  // Readable by whoever may read the tables: the group too in a group-shared data directory.
  if ((Err = platform::MendDataFile(Temp.Fd(), Temp.Path())) != 0) throw Fail("set its group and mode", Err);
  if ((Err = platform::WriteAll(Temp.Fd(), Text)) != 0) throw Fail("write", Err);
  if ((Err = Temp.SyncAndClose()) != 0) throw Fail("write", Err);

  // link, unlike rename, never replaces a key another scan has just put in place.
  if (::link(Temp.Path().c_str(), Path.c_str()) != 0) {
    const int LinkErr = errno;
    if (LinkErr == EEXIST) {
      if (std::optional<TMarkKey> Theirs = ReadKey(Path)) return std::move(*Theirs);
      throw Fail("link", LinkErr);
    }
    // A file system without hard links: rename, which only two scans making the key at
    // the very same moment could race (the later one's messages would then be marked
    // with a key that is gone).
    if (LinkErr != EPERM && LinkErr != ENOTSUP && LinkErr != EOPNOTSUPP && LinkErr != ENOSYS)
      throw Fail("link", LinkErr);
    if ((Err = Temp.RenameTo(Path)) != 0) throw Fail("rename", Err);
  }
  // The key is in place either way; the folder's sync only makes it durable sooner.
  platform::TUniqueFd Folder(::open(DataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Folder.Valid()) ::fsync(Folder.Get());
  return Key;
}

}  // namespace

TMarkKey ReadOrMakeInstallationKey(const std::string& DataDir) {
  const std::string Path = DataDir + InstallationKeyFileName;
  if (std::optional<TMarkKey> Key = ReadKey(Path)) return std::move(*Key);
  return MakeKey(DataDir, Path);
}

void MendInstallationKey(const std::string& DataDir) noexcept {
  try {
    int Err = 0;
    // Opening it mends it; a missing or strange file is the key reader's business.
    (void)platform::OpenDataFile(DataDir + InstallationKeyFileName, O_RDONLY, Err);
  } catch (...) {
  }
}
