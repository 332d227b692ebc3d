// Recipient resolution: which local addresses a downloaded message goes to.
//
// Forward method 0 ("Keep Username") rewrites every address of the account's external
// domain to the local domain, keeping the user part; method 1 ("Send to a list of
// users") drops the external domain's addresses and sends to the account's list in
// dbSendAddresses, which travels in Bcc only. Matching is a case-sensitive substring
// search for "@" + Pop3DomainName in the bare address; the local suffix is "@" +
// SMTPDomainName; both exactly as stored.
//
// The header lists and the envelope are kept apart. Addresses of other domains stay
// in the To and Cc fields as received but are never offered to the internal server:
// method 0 offers the rewritten addresses only (To, Cc, Bcc order), method 1 the list
// entries only. A method-0 message left without any recipient (mail that reached the
// mailbox without naming it, e.g. a Bcc or a list) takes its recipients from its
// delivery headers (Delivered-To, X-Original-To, Envelope-To, X-Envelope-To), rewritten
// the same way, as Bcc items. A message still left without any recipient goes to the
// settings row's UnresolvedTo, or is refused when that is empty (ForwardMessage).
//
// The run's members KeepUsername and SendToUserList (engine/scan/ResolveRecipients.cpp)
// read the account's settings from DmScan(); the functions below do the work on given
// settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/message/MailMessage.h"

// "@" + Domain: the search text of an external domain (Pop3DomainName) and the local
// suffix of the local one (SMTPDomainName).
std::string AtDomain(const std::string& Domain);

// What an address of the external domain becomes: the user part (what stands before
// the first occurrence of Search) followed by Suffix. Nothing when the address
// does not contain Search, has no user part, or is no recipient address (a control
// character in it, see IsRecipientAddress); nor when what it would become is none.
std::optional<std::string> RewrittenAddress(const std::string& Address, const std::string& Search,
                                            const std::string& Suffix);

// Rewrites, from the last item to the first, every item that RewrittenAddress changes:
// its bare address becomes the rewritten one, its display name empty.
void ReplaceDomain(TEmailAddressList& List, const std::string& Search, const std::string& Suffix);
// Deletes, from the last item to the first, every item whose bare address contains Search.
void RemoveDomain(TEmailAddressList& List, const std::string& Search);

// Forward method 0 on given settings; sets the message's envelope.
void ResolveKeepUsername(TMailMessage& Message, const std::string& Pop3DomainName,
                         const std::string& SMTPDomainName);
// A message that resolution left without any envelope recipient (mail that reached
// the mailbox without naming it, or an account with an empty forward list) goes to
// UnresolvedTo when that is set: a bare user name gets the local suffix, and the address
// becomes the only envelope recipient (no header field names it). Nothing changes when
// the envelope is not empty, UnresolvedTo is empty, or it is no recipient address.
void ResolveUnresolved(TMailMessage& Message, const std::string& UnresolvedTo, const std::string& SMTPDomainName);

// Why Value cannot be the settings row's UnresolvedTo; nullopt when it can (empty
// included). It takes a mail address "user@domain" or a bare user name, which a scan
// completes with the account's local suffix: no control character, blank, "<" or ">",
// at most one "@" with text on both sides. Editors refuse what this refuses.
std::optional<std::string> UnresolvedToProblem(const std::string& Value);

// Forward method 1 on given settings and the account's list entries (EmailAddress values
// in table order; an entry that is no recipient address is skipped); sets the message's
// envelope.
void ResolveSendToList(TMailMessage& Message, const std::string& Pop3DomainName,
                       const std::string& SMTPDomainName, const std::vector<std::string>& SendList);
