// EnvelopeAddress: whether an address may be written into an SMTP envelope command.
// The message's recipient lists and the SMTP client both judge addresses by it, so that
// no text from a message can add a command or a parameter to MAIL FROM or RCPT TO.
#pragma once

#include <string_view>

// True when Address may stand between the angle brackets of MAIL FROM / RCPT TO: no
// control character, DEL, "<" or ">".
bool IsSafeEnvelopeAddress(std::string_view Address);
