// THeaderMark: a fingerprint of a message's header block that tells one message from
// another and that a mailbox store does not change.
//
// A POP3 server promises a unique id only while its message exists, and some give the id
// of a deleted message to a new one; mbox stores rewrite a message when it is read (a
// "Status:" header), which changes its size. So neither the id nor the size proves that a
// message still is the one delivered before. The mark is a BLAKE2b hash (16 octets, 32
// hex digits) of the header block's lines, line ends left out, without the fields that
// stores add or rewrite: Status, X-Status, X-UID, X-Keywords, Content-Length and Lines
// (with their continuation lines). "TOP k 0" gives the same header block as "RETR k", so
// a message can be recognised without being fetched.
//
// Feed it the message's bytes as they arrive (Put); it reads the header block only, up
// to the first empty line (or the whole input when there is none), and ignores the rest.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <string>

class THeaderMark {
 public:
  THeaderMark();
  void Put(const char* Data, std::size_t Length);
  // The mark of what was put (the header block, or everything when it had no end).
  std::string Result();

 private:
  void TakeLine();

  crypto_generichash_state FState;
  std::string FLine;       // the line being gathered, without its line end
  bool FDone = false;      // the empty line after the header block has been seen
  bool FSkipping = false;  // inside a field that does not count, or its continuation
  bool FOverlong = false;  // the line being gathered was cut at the bound
};
