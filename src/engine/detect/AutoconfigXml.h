// AutoconfigXml: the POP3 server of an autoconfig document (the config-v1.1.xml format
// mail clients share): the <incomingServer type="pop3"> elements of its
// <emailProvider>, with their hostname, port, socketType, username and
// authentication. Placeholders (%EMAILADDRESS%, %EMAILLOCALPART%, %EMAILDOMAIN%) are
// filled from the address.
//
// The parser is GLib's GMarkup: no DTD, no external entities, nothing fetched; the
// caller bounds the document's size.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/detect/MailboxDetection.h"

// The best POP3 server of Document for Address: implicit TLS before STLS; a server
// without TLS is never chosen. nullopt when the document offers none; Why then says
// what it held (not XML, no POP3 server, POP3 only without TLS).
std::optional<TMailboxSettings> PopServerOfAutoconfig(std::string_view Document, const std::string& Address,
                                                      std::string& Why);
