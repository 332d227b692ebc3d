// Reading pppd's peer files (and the chat scripts they name) as phone-book entries.
#include "dialup/providers/pppPeers.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "platform/Root.h"

namespace ppp {
namespace {

// Peer files and chat scripts are small; anything beyond this is not read.
constexpr std::size_t MaxFileBytes = 64 * 1024;

// Ends in '/', so a peer's path is this text with the name appended, as ReadPeer does.
std::string PeersDir() { return platform::MachinePath("etc/ppp/peers/"); }

// Gives nothing unless the path is a regular file (stat follows links); a longer file is cut to
// its first MaxFileBytes bytes.
std::optional<std::string> ReadSmallFile(const std::string& Path) {
  struct stat St {};
  if (::stat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return std::nullopt;
  std::ifstream In(Path, std::ios::binary);
  if (!In) return std::nullopt;
  std::string Text(MaxFileBytes, '\0');
  In.read(Text.data(), static_cast<std::streamsize>(Text.size()));
  Text.resize(static_cast<std::size_t>(In.gcount()));
  return Text;
}

// pppd's word syntax: whitespace separates words, '#' starts a comment to the end
// of the line, "..." and '...' quote, a backslash escapes the next character.
struct TWord {
  std::string Text;
  // The 1-based line on which the word starts, even when a quoted part runs over later lines.
  int Line;
};

// Comments is false for connect commands, so a '#' there stays in the word (as in "ATDT*99#").
std::vector<TWord> SplitWords(const std::string& Text, bool Comments) {
  std::vector<TWord> Words;
  std::string Current;
  bool InWord = false;
  char Quote = 0;
  int Line = 1;
  int WordLine = 1;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    // A closing quote ends the quoting, not the word: a"b c"d gives one word, ab cd.
    if (Quote) {
      if (C == Quote) Quote = 0;
      else if (C == '\\' && I + 1 < Text.size()) Current += Text[++I];
      else Current += C;
      if (C == '\n') ++Line;
      continue;
    }
    // A '#' inside a word is kept. Stepping back one leaves the loop's increment on the '\n',
    // which then ends any word and counts the line.
    if (C == '#' && Comments && !InWord) {
      while (I < Text.size() && Text[I] != '\n') ++I;
      --I;
      continue;
    }
    if (C == ' ' || C == '\t' || C == '\n' || C == '\r') {
      if (InWord) Words.push_back({Current, WordLine});
      Current.clear();
      InWord = false;
      if (C == '\n') ++Line;
      continue;
    }
    if (!InWord) WordLine = Line;
    InWord = true;
    if (C == '"' || C == '\'') Quote = C;
    else if (C == '\\' && I + 1 < Text.size()) Current += Text[++I];
    else Current += C;
  }
  // Flushes a last word that has no whitespace after it, including one whose quote never closed.
  if (InWord) Words.push_back({Current, WordLine});
  return Words;
}

// Options whose next word is their argument, never a device.
const std::set<std::string>& OptionsWithArgument() {
  // ReadPeer skips the word after any of these, so a value such as "ipparam /dev/x" never becomes
  // the device.
  static const std::set<std::string> Options{
      "user",   "name",   "remotename", "connect", "disconnect", "init",   "plugin",
      "linkname", "ipparam", "password", "file",  "call",       "welcome", "pty",
      "socket", "ifname", "unit",       "mtu",     "mru",        "speed",  "idle",
      "holdoff", "maxfail", "asyncmap", "escape",  "connect-delay", "lcp-echo-interval",
      "lcp-echo-failure", "chap-restart", "pap-restart", "logfile", "record"};
  return Options;
}

// The number an ATD command dials in a chat script, if any.
std::string DialledNumber(const std::string& Script) {
  // Takes the first ATD, ATDT or ATDP command in any case and captures its digits and dial
  // characters: "atdt*99#" gives "*99#".
  static const std::regex Atd(R"(ATD[TP]?([0-9*#+,Ww]+))", std::regex::icase);
  std::smatch Match;
  if (std::regex_search(Script, Match, Atd)) return Match[1].str();
  return "";
}

// A "-T" argument wins over everything. Otherwise the first "-f" script is searched, and if it
// cannot be read the number is "" with no fallback to the command text. Only without either is the
// command text itself searched.
std::string PhoneNumberOf(const std::string& ConnectCommand) {
  const auto Words = SplitWords(ConnectCommand, false);
  for (std::size_t I = 0; I + 1 < Words.size(); ++I)
    if (Words[I].Text == "-T") return Words[I + 1].Text;
  for (std::size_t I = 0; I + 1 < Words.size(); ++I) {
    if (Words[I].Text != "-f") continue;
    if (const auto Script = ReadSmallFile(platform::MachinePath(Words[I + 1].Text)))
      return DialledNumber(*Script);
    return "";
  }
  return DialledNumber(ConnectCommand);
}

}  // namespace

// A leading '.' also rules out "." and "..". Bytes from 0x80 up are allowed.
bool ValidPeerName(std::string_view Name) {
  if (Name.empty() || Name.size() > 256) return false;
  if (Name.front() == '.' || Name.front() == '-') return false;
  return std::none_of(Name.begin(), Name.end(), [](char C) {
    const auto U = static_cast<unsigned char>(C);
    return C == '/' || U < 0x20 || U == 0x7F;
  });
}

std::vector<std::string> ListPeers() {
  std::vector<std::string> Names;
  std::error_code Ec;
  // Through the error code, a missing or unreadable folder gives an empty list rather than an
  // exception.
  for (const auto& Item : std::filesystem::directory_iterator(PeersDir(), Ec)) {
    const std::string Name = Item.path().filename().string();
    if (ValidPeerName(Name) && Item.is_regular_file(Ec)) Names.push_back(Name);
  }
  // Sorted byte-wise, so each listing comes in the same order.
  std::sort(Names.begin(), Names.end());
  return Names;
}

std::optional<TPeer> ReadPeer(const std::string& Name) {
  if (!ValidPeerName(Name)) return std::nullopt;
  const auto Text = ReadSmallFile(PeersDir() + Name);
  if (!Text) return std::nullopt;

  TPeer Peer;
  Peer.Name = Name;
  const auto Words = SplitWords(*Text, true);
  // The interface is taken only when it follows the plugin on the same line: "plugin rp-pppoe.so
  // eth0" gives "eth0", while eth0 on the next line is ignored.
  int PppoeLine = 0;
  for (std::size_t I = 0; I < Words.size(); ++I) {
    const std::string& W = Words[I].Text;
    const bool HasArgument = I + 1 < Words.size();
    if (W == "user" && HasArgument) {
      Peer.UserName = Words[I + 1].Text;
    } else if (W == "connect" && HasArgument) {
      Peer.PhoneNumber = PhoneNumberOf(Words[I + 1].Text);
    } else if (W == "plugin" && HasArgument) {
      if (Words[I + 1].Text.find("pppoe") != std::string::npos) {
        Peer.DeviceType = "PPPoE";
        PppoeLine = Words[I + 1].Line;
        if (I + 2 < Words.size() && Words[I + 2].Line == PppoeLine &&
            OptionsWithArgument().count(Words[I + 2].Text) == 0 && Peer.DeviceName.empty())
          Peer.DeviceName = Words[I + 2].Text;
      }
    } else if (W.rfind("nic-", 0) == 0 && W.size() > 4) {
      Peer.DeviceType = "PPPoE";
      Peer.DeviceName = W.substr(4);
      continue;
    } else if ((W.rfind("/dev/", 0) == 0 || W.rfind("tty", 0) == 0) && Peer.DeviceName.empty()) {
      Peer.DeviceType = "modem";
      Peer.DeviceName = W.rfind("tty", 0) == 0 ? "/dev/" + W : W;
      continue;
    } else {
      if (HasArgument && OptionsWithArgument().count(W) != 0) ++I;  // e.g. "ipparam /dev/x"
      continue;
    }
    // Reached only by user, connect and plugin when they have an argument.
    ++I;  // the option's argument
  }
  return Peer;
}

}  // namespace ppp
