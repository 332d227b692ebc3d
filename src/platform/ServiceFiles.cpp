// Unit file text and the start-argument file.
#include "platform/ServiceFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "platform/AtomicFile.h"
#include "platform/Root.h"

namespace platform {

namespace {

// The most TakeStartArgs reads from a start-argument file: 64 KiB.
constexpr std::size_t ArgsLimit = 64 * 1024;

// '%' starts a specifier everywhere in a unit; '$' a variable, and '\' an escape,
// in ExecStart.
std::string EscapeSpecifiers(const std::string& Text) {
  std::string Out;
  for (char C : Text) {
    // Each '%' is doubled: "50%" becomes "50%%", which systemd reads back as "50%".
    if (C == '%') Out += '%';
    Out += C;
  }
  return Out;
}

std::string EscapeCommand(const std::string& Text) {
  std::string Out;
  // Specifiers are escaped first, then '$' and '\' are doubled, so "a$b\c" becomes "a$$b\\c",
  // while "%" becomes "%%" only once.
  for (char C : EscapeSpecifiers(Text)) {
    if (C == '$' || C == '\\') Out += C;
    Out += C;
  }
  return Out;
}

}  // namespace

bool ValidServiceName(const std::string& Name) {
  // An empty name, or one over 200 bytes, is refused. '/' and spaces fail the character test, so
  // the name joins safely into unit names and paths.
  if (Name.empty() || Name.size() > 200) return false;
  for (unsigned char C : Name)
    if (!(std::isalnum(C) || C == ':' || C == '_' || C == '.' || C == '-' || C == '\\')) return false;
  return true;
}

std::string UnitFilePath(const std::string& Name) {
  return MachinePath("etc/systemd/system/" + Name + ".service");
}

std::string PackagedUnitFilePath(const std::string& Name) {
  // lib/ is checked before usr/lib/. Only a regular file counts, and stat follows links, so a link
  // to a regular unit counts as well.
  for (const char* Folder : {"lib/systemd/system/", "usr/lib/systemd/system/"}) {
    const std::string Path = MachinePath(Folder + Name + ".service");
    struct stat St;
    if (::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode)) return Path;
  }
  return {};
}

// KillMode=process: stopping the service ends the service process alone. A dial-up link
// that a scan brought up (a detached pppd) stays up after the run, and after the service.
std::string UnitFileText(const std::string& DisplayName, const std::string& BinaryPath) {
  return "# Written by the program's /install command and removed by its /uninstall.\n"
         "[Unit]\n"
         "Description=" + EscapeSpecifiers(DisplayName) + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + EscapeCommand(BinaryPath) + "\n"
         "User=root\n"
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string StartArgsPath(const std::string& Name) {
  return MachinePath("run/torvane/" + Name + ".args");
}

int WriteStartArgs(const std::string& Name, const std::vector<std::string>& Args) {
  const std::string Path = StartArgsPath(Name);
  // No arguments means the file is removed, and a file that is already gone is not an error.
  if (Args.empty()) {
    if (unlink(Path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  const std::filesystem::path Folder = std::filesystem::path(Path).parent_path();
  std::error_code Ec;
  std::filesystem::create_directories(Folder, Ec);
  if (Ec) return Ec.value();
  // The folder is restricted to root whatever umask created it.
  chmod(Folder.c_str(), 0700);
  std::string Content;
  for (const auto& Arg : Args) {
    Content += Arg;
    // A NUL after each argument keeps empty arguments, so {"a", ""} is stored as "a\0\0".
    Content += '\0';
  }
  return ReplaceFile(Path, Content, 0600);
}

std::vector<std::string> TakeStartArgs(const std::string& Name) {
  const std::string Path = StartArgsPath(Name);
  int Error = 0;
  const auto Content = ReadWholeFile(Path, ArgsLimit, Error);
  // The file is removed whether or not the read worked, so one start's arguments reach only one
  // dispatcher.
  unlink(Path.c_str());
  std::vector<std::string> Args;
  if (!Content) return Args;
  std::size_t Start = 0;
  while (Start < Content->size()) {
    const std::size_t End = Content->find('\0', Start);
    if (End == std::string::npos) break;  // a cut-off last argument is dropped
    Args.push_back(Content->substr(Start, End - Start));
    Start = End + 1;
  }
  return Args;
}

}  // namespace platform
