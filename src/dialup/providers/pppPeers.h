// The ppp provider's phone book: the peer files of pppd in
// MachinePath("etc/ppp/peers/"). An entry's name is its file's name; its device
// comes from the file's device line (a serial device such as /dev/ttyUSB0, or the
// interface of a PPPoE plugin: "plugin rp-pppoe.so eth0" or "nic-eth0"); its phone
// number from the connect script the file names ("-T NUMBER", or the ATD dial
// command in the chat script given with -f or inline); its user from "user".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ppp {

// A name that may be handed to "pppd call": a plain file name in the peers folder,
// so no '/', no leading '.' (no "." or ".." either) and no leading '-' (it would
// read as an option), no control characters, at most 256 bytes.
bool ValidPeerName(std::string_view Name);

// The valid names of the regular files in the peers folder, sorted.
std::vector<std::string> ListPeers();

struct TPeer {
  std::string Name;
  std::string DeviceType;  // "modem" for a serial device, "PPPoE" for the plugin
  std::string DeviceName;
  std::string PhoneNumber;
  std::string UserName;
};

// The entry of that name, or nothing when the name is not valid or has no file.
std::optional<TPeer> ReadPeer(const std::string& Name);

}  // namespace ppp
