/*
 * Stores each key as a text file: a header line, then one "type name data" line per value, escaped
 * so that no field holds a space. KeyLocation splits a key path on '\' and upper-cases it into
 * folder and file names. RegOpenKeyEx and RegCreateKeyEx record that file and the access asked for
 * in a TRegKey. Queries load and parse the whole file each time. Sets and deletes go through
 * Modify, which locks the key's folder, reloads the values, edits them and replaces the file.
 * System errors are mapped to Windows codes instead of being thrown.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Hex.h"
#include "platform/PercentEncoding.h"
#include "platform/Root.h"
#include "platform/SameText.h"
#include "platform/UniqueFd.h"

namespace platform::reg {

namespace {

// Every key file must start with this line; Parse rejects a file whose first line differs.
constexpr char FileHeader[] = "torvane-registry 1";
constexpr std::size_t KeyFileLimit = 1 << 20;
constexpr mode_t KeyFileMode = 0644;
constexpr mode_t KeyFolderMode = 0755;
// Any of these bits needs read permission on the key file; KEY_READ (0x20019) contains all three.
constexpr REGSAM ReadRights = 0x0001 | 0x0008 | 0x0010;   // query, enumerate, notify
// Any of these bits needs write permission on the file and its folder; KEY_WRITE (0x20006)
// contains both.
constexpr REGSAM WriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Data holds raw bytes, so REG_DWORD and REG_QWORD data are 4 and 8 little-endian bytes.
struct TValue {
  std::string Name;
  DWORD Type = REG_NONE;
  std::string Data;
};


// Key components become folder and file names: upper case (key names ignore
// case) and every byte outside [A-Z0-9_-] escaped, so no key name can climb out
// of the registry folder or name a hidden file.
bool KeptInComponent(unsigned char B) {
  return (B >= 'A' && B <= 'Z') || (B >= '0' && B <= '9') || B == '_' || B == '-';
}

// For example, "Mail Box" becomes "MAIL%20BOX". Upper-casing first maps names that differ only in
// case to the same file.
std::string EncodeComponent(std::string_view Part) {
  std::string Upper(Part);
  for (char& C : Upper) C = AsciiUpper(C);
  return PercentEncode(Upper, KeptInComponent);
}

// Folder of the key's file and the file itself; nullopt for a key without name.
std::optional<std::pair<std::string, std::string>> KeyLocation(std::string_view SubKey) {
  // Empty components are dropped, so "\Software\\Torvane\" gives the same parts as
  // "Software\Torvane".
  std::vector<std::string> Parts;
  std::size_t Start = 0;
  while (Start <= SubKey.size()) {
    const auto End = SubKey.find('\\', Start);
    const auto Part = SubKey.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start);
    if (!Part.empty()) Parts.push_back(EncodeComponent(Part));
    if (End == std::string_view::npos) break;
    Start = End + 1;
  }
  if (Parts.empty()) return std::nullopt;
  std::string Folder = MachinePath("etc/torvane/registry");
  // All parts but the last are folders: "Software\Torvane\Mail" gives the folder
  // .../SOFTWARE/TORVANE and the file .../SOFTWARE/TORVANE/MAIL.key.
  for (std::size_t I = 0; I + 1 < Parts.size(); ++I) Folder += "/" + Parts[I];
  return std::make_pair(Folder, Folder + "/" + Parts.back() + ".key");
}

// Text in the key file: printable ASCII as is, everything else (and '%') as %XX;
// the empty text is a lone '%'.
bool KeptInKeyFile(unsigned char B) { return B > 0x20 && B < 0x7F && B != '%'; }

// The lone '%' keeps every field non-empty, so each line always has both spaces. A '%' inside text
// is escaped as %25 and so never stands alone.
std::string Escape(std::string_view Raw) { return Raw.empty() ? std::string("%") : PercentEncode(Raw, KeptInKeyFile); }

std::optional<std::string> Unescape(std::string_view Text) {
  if (Text == "%") return std::string();
  std::string Out;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '%') {
      Out += Text[I];
      continue;
    }
    // A '%' needs two digits after it; a cut escape such as "ab%4" fails the whole text.
    if (I + 2 >= Text.size()) return std::nullopt;
    const int H = HexDigitValue(Text[I + 1]), L = HexDigitValue(Text[I + 2]);
    if (H < 0 || L < 0) return std::nullopt;
    Out += static_cast<char>(H * 16 + L);
    I += 2;
  }
  return Out;
}

bool NumericType(DWORD Type) { return Type == REG_DWORD || Type == REG_QWORD; }

std::uint64_t NumberFromData(std::string_view Data) {
  std::uint64_t V = 0;
  // Little-endian: the last byte is shifted in first, so the bytes 01 02 00 00 give 513.
  for (std::size_t I = Data.size(); I-- > 0;) V = (V << 8) | static_cast<unsigned char>(Data[I]);
  return V;
}

std::string DataFromNumber(std::uint64_t V, std::size_t Bytes) {
  std::string Out;
  for (std::size_t I = 0; I < Bytes; ++I, V >>= 8) Out += static_cast<char>(V & 0xFF);
  return Out;
}

std::string Serialize(const std::vector<TValue>& Values) {
  std::string Out = std::string(FileHeader) + "\n";
  for (const auto& V : Values) {
    Out += std::to_string(V.Type) + " " + Escape(V.Name) + " ";
    // Numbers are written in decimal, so a REG_DWORD "Timeout" of 30 gives the line "4 Timeout
    // 30". REG_SZ "a b" gives "1 Name a%20b".
    Out += NumericType(V.Type) ? std::to_string(NumberFromData(V.Data)) : Escape(V.Data);
    Out += "\n";
  }
  return Out;
}

std::optional<std::vector<TValue>> Parse(std::string_view Text) {
  std::vector<TValue> Values;
  bool First = true;
  while (!Text.empty()) {
    const auto Nl = Text.find('\n');
    if (Nl == std::string_view::npos) return std::nullopt;   // a key file always ends in a newline
    const std::string_view Line = Text.substr(0, Nl);
    Text.remove_prefix(Nl + 1);
    if (First) {
      if (Line != FileHeader) return std::nullopt;
      First = false;
      continue;
    }
    const auto S1 = Line.find(' ');
    // The type ends at the first space and the name at the second; the data is the rest of the
    // line.
    const auto S2 = S1 == std::string_view::npos ? S1 : Line.find(' ', S1 + 1);
    if (S2 == std::string_view::npos) return std::nullopt;
    TValue V;
    const auto TypeText = Line.substr(0, S1);
    if (std::from_chars(TypeText.data(), TypeText.data() + TypeText.size(), V.Type).ec != std::errc() ||
        TypeText.empty())
      return std::nullopt;
    auto Name = Unescape(Line.substr(S1 + 1, S2 - S1 - 1));
    if (!Name) return std::nullopt;
    V.Name = std::move(*Name);
    const auto DataText = Line.substr(S2 + 1);
    // Numbers must be decimal digits only, and a REG_DWORD must fit 32 bits, so the rebuilt data
    // is always 4 or 8 bytes.
    if (NumericType(V.Type)) {
      std::uint64_t N = 0;
      const auto R = std::from_chars(DataText.data(), DataText.data() + DataText.size(), N);
      if (R.ec != std::errc() || R.ptr != DataText.data() + DataText.size()) return std::nullopt;
      if (V.Type == REG_DWORD && N > 0xFFFFFFFFull) return std::nullopt;
      V.Data = DataFromNumber(N, V.Type == REG_DWORD ? 4 : 8);
    } else {
      auto Data = Unescape(DataText);
      if (!Data) return std::nullopt;
      V.Data = std::move(*Data);
    }
    Values.push_back(std::move(V));
  }
  // An empty text never reached the header check.
  if (First) return std::nullopt;
  return Values;
}

LONG FromErrno(int Err) {
  if (Err == EACCES || Err == EPERM || Err == EROFS) return ERROR_ACCESS_DENIED;
  if (Err == ENOENT || Err == ENOTDIR) return ERROR_FILE_NOT_FOUND;
  return ERROR_CANTWRITE;
}

std::string FolderOf(const std::string& File) { return File.substr(0, File.rfind('/')); }

// Serialises the writers of one folder for a read-modify-write of a key file.
class TFolderLock {
 public:
  explicit TFolderLock(const std::string& Folder)
      : FFd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (FFd.Valid()) {
      // The wait is retried when a signal interrupts it. The lock sits on the folder because each
      // change replaces the key file with a new one.
      while (::flock(FFd.Get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  bool Held() const { return FFd.Valid(); }

 private:
  TUniqueFd FFd;  // closing the folder releases the lock
};

// Checks the rights the caller asks for against what the file system grants.
LONG CheckAccess(const std::string& File, REGSAM Access) {
  // AT_EACCESS checks with the effective user and group.
  if ((Access & ReadRights) && ::faccessat(AT_FDCWD, File.c_str(), R_OK, AT_EACCESS) != 0) return FromErrno(errno);
  if (Access & WriteRights) {
    // A change replaces the file: the folder must take a new file, and the file
    // itself must be writable, as a key's security would demand on Windows.
    if (::faccessat(AT_FDCWD, File.c_str(), W_OK, AT_EACCESS) != 0) return FromErrno(errno);
    if (::faccessat(AT_FDCWD, FolderOf(File).c_str(), W_OK | X_OK, AT_EACCESS) != 0) return FromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// Values is replaced only on success and is left untouched on any error.
LONG LoadValues(const std::string& File, std::vector<TValue>& Values) {
  int Err = 0;
  auto Text = ReadWholeFile(File, KeyFileLimit, Err);
  if (!Text) {
    if (Err == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (Err == EACCES || Err == EPERM) return ERROR_ACCESS_DENIED;
    return Err == EFBIG ? ERROR_INVALID_DATA : ERROR_CANTREAD;
  }
  auto Parsed = Parse(*Text);
  if (!Parsed) return ERROR_INVALID_DATA;
  Values = std::move(*Parsed);
  return ERROR_SUCCESS;
}

// Creates each prefix in turn, so "/a/b" makes "/a" and then "/a/b", and existing folders are
// skipped. The stat catches a non-folder standing in the last place.
bool MakeFolders(const std::string& Folder, int& Err) {
  std::string Path;
  std::size_t Pos = 0;
  while (Pos != std::string::npos) {
    const auto Next = Folder.find('/', Pos + 1);
    Path = Folder.substr(0, Next);
    Pos = Next;
    if (Path.empty()) continue;
    if (::mkdir(Path.c_str(), KeyFolderMode) != 0 && errno != EEXIST) {
      Err = errno;
      return false;
    }
  }
  struct stat St {};
  if (::stat(Folder.c_str(), &St) != 0) {
    Err = errno;
    return false;
  }
  if (!S_ISDIR(St.st_mode)) {
    Err = ENOTDIR;
    return false;
  }
  return true;
}

LONG Modify(const TRegKey& Key, std::string_view ValueName, const TValue* NewValue) {
  if (!Key.IsOpen()) return ERROR_INVALID_HANDLE;
  // The lock is held from the load to the replace, so two writers in one folder cannot both load
  // the old values and lose each other's change.
  TFolderLock Lock(FolderOf(Key.FilePath()));
  if (!Lock.Held()) return FromErrno(errno);
  std::vector<TValue> Values;
  if (const LONG R = LoadValues(Key.FilePath(), Values); R != ERROR_SUCCESS) return R;
  bool Found = false;
  for (auto It = Values.begin(); It != Values.end(); ++It) {
    // A replaced value takes the new call's spelling and keeps its place in the file; a new value
    // is appended.
    if (!SameText(It->Name, ValueName)) continue;
    Found = true;
    if (NewValue) *It = *NewValue;
    else Values.erase(It);
    break;
  }
  if (!Found) {
    if (!NewValue) return ERROR_FILE_NOT_FOUND;
    Values.push_back(*NewValue);
  }
  const int Err = ReplaceFile(Key.FilePath(), Serialize(Values), KeyFileMode);
  return Err == 0 ? ERROR_SUCCESS : FromErrno(Err);
}

}  // namespace

LONG RegOpenKeyEx(std::string_view SubKey, REGSAM Access, TRegKey& Result) {
  // Closing first leaves Result closed when the open fails; the error for an already closed key is
  // ignored.
  RegCloseKey(Result);
  const auto Where = KeyLocation(SubKey);
  if (!Where) return ERROR_INVALID_PARAMETER;
  struct stat St {};
  // Any stat failure other than EACCES counts as a missing key.
  if (::stat(Where->second.c_str(), &St) != 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  // Something else in the key file's place (a FIFO, a folder) is a key that
  // cannot be read, not a missing one.
  if (!S_ISREG(St.st_mode)) return ERROR_CANTREAD;
  if (const LONG R = CheckAccess(Where->second, Access); R != ERROR_SUCCESS) return R;
  Result.FPath = Where->second;
  Result.FAccess = Access;
  Result.FOpen = true;
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(std::string_view SubKey, REGSAM Access, TRegKey& Result, bool* Created) {
  if (Created) *Created = false;
  RegCloseKey(Result);
  const auto Where = KeyLocation(SubKey);
  if (!Where) return ERROR_INVALID_PARAMETER;
  int Err = 0;
  if (!MakeFolders(Where->first, Err)) return FromErrno(Err);
  {
    TFolderLock Lock(Where->first);
    if (!Lock.Held()) return FromErrno(errno);
    // Existence is checked under the folder lock, so of two concurrent creators only one writes
    // the header-only file and reports Created.
    if (::access(Where->second.c_str(), F_OK) != 0) {
      if (errno != ENOENT) return FromErrno(errno);
      Err = ReplaceFile(Where->second, Serialize({}), KeyFileMode);
      if (Err != 0) return FromErrno(Err);
      if (Created) *Created = true;
    }
  }
  // The new key is then opened like an existing one, so the access asked for is checked against
  // the file just made.
  return RegOpenKeyEx(SubKey, Access, Result);
}

LONG RegCloseKey(TRegKey& Key) {
  if (!Key.FOpen) return ERROR_INVALID_HANDLE;
  Key.FOpen = false;
  Key.FPath.clear();
  Key.FAccess = 0;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(const TRegKey& Key, std::string_view ValueName, DWORD& Type, std::string& Data) {
  if (!Key.IsOpen()) return ERROR_INVALID_HANDLE;
  std::vector<TValue> Values;
  if (const LONG R = LoadValues(Key.FilePath(), Values); R != ERROR_SUCCESS) return R;
  for (auto& V : Values) {
    if (!SameText(V.Name, ValueName)) continue;
    Type = V.Type;
    Data = std::move(V.Data);
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG RegSetValueEx(const TRegKey& Key, std::string_view ValueName, DWORD Type, std::string_view Data) {
  if (!Key.IsOpen()) return ERROR_INVALID_HANDLE;
  // Write rights are those asked for at open time, in addition to the file-system check made then.
  if (!(Key.FAccess & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // Numeric data is stored as a decimal number and rebuilt as 4 or 8 bytes, so other lengths could
  // not be read back unchanged.
  if ((Type == REG_DWORD && Data.size() != 4) || (Type == REG_QWORD && Data.size() != 8))
    return ERROR_INVALID_PARAMETER;
  const TValue V{std::string(ValueName), Type, std::string(Data)};
  return Modify(Key, ValueName, &V);
}

LONG RegDeleteValue(const TRegKey& Key, std::string_view ValueName) {
  if (!Key.IsOpen()) return ERROR_INVALID_HANDLE;
  if (!(Key.FAccess & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return Modify(Key, ValueName, nullptr);
}

// DwordData(30) gives the bytes 1E 00 00 00.
std::string DwordData(DWORD Value) { return DataFromNumber(Value, 4); }

bool DwordFromData(std::string_view Data, DWORD& Value) {
  if (Data.size() != 4) return false;
  Value = static_cast<DWORD>(NumberFromData(Data));
  return true;
}

}  // namespace platform::reg
