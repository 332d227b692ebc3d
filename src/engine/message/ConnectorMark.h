// ConnectorMark: how a scan tells a message that this installation delivered from one
// that merely carries somebody's connector stamp.
//
// Every message Torvane delivers carries the stamp "X-POP3-Connector: Torvane V1.0".
// Anybody can write that line, and every Torvane installation writes the same one, so
// the stamp says nothing about who delivered the message. Beside it goes the mark:
//
//   X-Torvane-Mark: v1; h=message-id:date:from; mac=<base64 of 32 bytes>
//
// mac is a keyed MAC (libsodium's crypto_auth, HMAC-SHA-512-256) under the
// installation's own secret key (engine/scan/InstallationKey.h) over the values of the
// fields that h names, as the message holds them when it is stamped. h names those of
// Message-ID, Date and From that the message has (all three when it has none of them,
// each bound as absent). These fields stay as they are on the way back: a server that
// passes the message on adds trace fields, may tag the subject or encode the body
// anew, but keeps them; and recipient resolution, which rewrites To and Cc, does not
// touch them. A field that a server adds on the way (a Message-ID for a message that
// had none) does not break the mark, since h does not name it.
//
// A mark is this installation's when its MAC verifies under the key for the values the
// message holds now. One copied onto another message does not (its Message-ID, date
// or sender differ), one made by another installation does not (another key), and
// nobody can make one without the key, which never leaves the data directory: the mark
// reveals nothing of it. Values are compared unfolded, each run of blanks and line
// breaks as one space, trimmed: a relay that folds a long field anew changes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

class TMailMessage;

// The installation's secret key for the mark. Wiped when released; never copied.
class TMarkKey {
 public:
  static constexpr std::size_t Size = 32;

  // A fresh random key.
  static TMarkKey Generate();
  // The key made of Bytes, which must be exactly Size bytes (std::invalid_argument otherwise).
  explicit TMarkKey(std::string_view Bytes);
  ~TMarkKey();
  TMarkKey(const TMarkKey&) = delete;
  TMarkKey& operator=(const TMarkKey&) = delete;
  TMarkKey(TMarkKey&& Other) noexcept;
  TMarkKey& operator=(TMarkKey&&) = delete;

  const unsigned char* Data() const noexcept { return FBytes.data(); }

 private:
  TMarkKey() = default;
  std::array<unsigned char, Size> FBytes{};
};

inline constexpr std::string_view MarkName = "X-Torvane-Mark";

// The mark of Message under Key: "X-Torvane-Mark: v1; h=...; mac=...", without line end.
std::string MarkLine(const TMailMessage& Message, const TMarkKey& Key);

// True when one of Message's X-Torvane-Mark fields is a mark made under Key for the
// fields the message holds now. Marks of another form or another key do not count.
bool HasOwnMark(const TMailMessage& Message, const TMarkKey& Key);

// True when Message has an X-Torvane-Mark field at all (whoever made it).
bool HasMarkField(const TMailMessage& Message);
