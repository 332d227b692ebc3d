// MessageName: how the activity log and the journal name one message of a mailbox: by
// its Message-ID when it has one, else by its number in the POP3 session.
#pragma once

#include <string>

class TMailMessage;

// The first non-empty Message-ID of Message, made printable (at most 200 bytes); else
// "number N" for a Number of 1 or more; else "without a Message-ID".
std::string MessageName(const TMailMessage& Message, int Number);
