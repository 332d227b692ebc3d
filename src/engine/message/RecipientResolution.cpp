// Recipient resolution by forward method (see RecipientResolution.h).
#include "engine/message/RecipientResolution.h"

#include <algorithm>

namespace {

// The headers in which the delivering server names the mailbox a message was
// delivered to, when the message's own To and Cc do not.
constexpr const char* DeliveryHeaders[] = {"Delivered-To", "X-Original-To", "Envelope-To", "X-Envelope-To"};

// The bare addresses named in a delivery header's value ("<a@b>", "a@b", or a list).
std::vector<std::string> AddressesIn(const std::string& Value) {
  std::vector<std::string> Out;
  TMailMessage Probe;
  Probe.BeginLoad();
  // The value is wrapped as a single To field followed by the empty line that ends a header block.
  // The scratch message's own parser then splits lists and strips angle brackets, and the
  // addresses are read back from its To list.
  const std::string Field = "To:" + Value + "\r\n\r\n";
  Probe.Append(Field);
  Probe.EndLoad();
  for (const auto& Item : Probe.To()) Out.push_back(Item.Address);
  return Out;
}

}  // namespace

std::string AtDomain(const std::string& Domain) { return "@" + Domain; }

std::optional<std::string> RewrittenAddress(const std::string& Address, const std::string& Search,
                                            const std::string& Suffix) {
  // Both the incoming address and the result are checked, because Suffix comes from the settings
  // and could itself make the result unusable.
  if (!IsRecipientAddress(Address)) return std::nullopt;
  const auto P = Address.find(Search);
  // P == 0 means there is no user part: "@pop.example" yields nothing rather than a bare "@local".
  if (P == std::string::npos || P == 0) return std::nullopt;
  std::string New = Address.substr(0, P) + Suffix;
  if (!IsRecipientAddress(New)) return std::nullopt;
  return New;
}

void ReplaceDomain(TEmailAddressList& List, const std::string& Search, const std::string& Suffix) {
  for (auto It = List.rbegin(); It != List.rend(); ++It) {
    if (auto New = RewrittenAddress(It->Address, Search, Suffix)) {
      // The display name belonged to the external address, so it is cleared and the header shows
      // only the rewritten bare address.
      It->Address = std::move(*New);
      It->Name.clear();
    }
  }
}

void RemoveDomain(TEmailAddressList& List, const std::string& Search) {
  // Walks from the end so an erase never shifts an item still to be checked. The `I-- > 0` test
  // stops after index 0 without the unsigned index wrapping.
  for (std::size_t I = List.size(); I-- > 0;)
    if (List[I].Address.find(Search) != std::string::npos) List.erase(List.begin() + static_cast<long>(I));
}

void ResolveKeepUsername(TMailMessage& Message, const std::string& Pop3DomainName,
                         const std::string& SMTPDomainName) {
  const std::string Search = AtDomain(Pop3DomainName);
  const std::string Suffix = AtDomain(SMTPDomainName);

  // Only what is rewritten to the local domain is offered to the internal server.
  auto& Envelope = Message.Envelope();
  // Cleared first so that running resolution again on the same message does not add to an earlier
  // envelope.
  Envelope.clear();
  // The envelope is collected before ReplaceDomain runs. Once the lists are rewritten, their
  // addresses no longer contain Search and would not be found here.
  for (const auto* List : {&Message.To(), &Message.Cc(), &Message.Bcc()})
    for (const auto& Item : *List)
      if (auto New = RewrittenAddress(Item.Address, Search, Suffix)) Envelope.push_back(std::move(*New));

  ReplaceDomain(Message.To(), Search, Suffix);
  ReplaceDomain(Message.Cc(), Search, Suffix);
  ReplaceDomain(Message.Bcc(), Search, Suffix);

  // Delivery headers are consulted only when no To, Cc or Bcc address matched the external domain.
  if (!Envelope.empty()) return;
  for (const char* Name : DeliveryHeaders) {
    for (const auto& Value : Message.HeaderValues(Name)) {
      for (const auto& Address : AddressesIn(Value)) {
        auto New = RewrittenAddress(Address, Search, Suffix);
        // The same mailbox often appears in several delivery headers; an address already in the
        // envelope is not added twice.
        if (!New || std::find(Envelope.begin(), Envelope.end(), *New) != Envelope.end()) continue;
        // Added to Bcc as well, so the rewritten recipient appears in the message's lists the same
        // way a directly named one does.
        Message.Bcc().push_back({*New, ""});
        Envelope.push_back(std::move(*New));
      }
    }
  }
}

void ResolveSendToList(TMailMessage& Message, const std::string& Pop3DomainName,
                       const std::string& SMTPDomainName, const std::vector<std::string>& SendList) {
  const std::string Search = AtDomain(Pop3DomainName);
  const std::string Suffix = AtDomain(SMTPDomainName);
  // Every external-domain address leaves the headers. Addresses of other domains stay in To and Cc
  // but never reach the envelope.
  RemoveDomain(Message.To(), Search);
  RemoveDomain(Message.Cc(), Search);
  RemoveDomain(Message.Bcc(), Search);

  // Only the list becomes the envelope; other domains' addresses stay in the header.
  auto& Envelope = Message.Envelope();
  Envelope.clear();
  // Taken by value so a bare name can be completed in place. "bob" with SMTPDomainName "local"
  // becomes "bob@local"; an entry that already holds "@" is used as given.
  for (std::string Entry : SendList) {
    if (Entry.empty()) continue;
    if (Entry.find('@') == std::string::npos) Entry += Suffix;
    if (!IsRecipientAddress(Entry)) continue;
    Message.Bcc().push_back({Entry, ""});
    Envelope.push_back(std::move(Entry));
  }
}

void ResolveUnresolved(TMailMessage& Message, const std::string& UnresolvedTo, const std::string& SMTPDomainName) {
  // Only a message that the forward method left without any envelope recipient is redirected.
  if (!Message.Envelope().empty() || UnresolvedTo.empty()) return;
  std::string Entry = UnresolvedTo;
  if (Entry.find('@') == std::string::npos) Entry += AtDomain(SMTPDomainName);
  // Only the envelope gets the address; no header list names it.
  if (IsRecipientAddress(Entry)) Message.Envelope().push_back(std::move(Entry));
}

std::optional<std::string> UnresolvedToProblem(const std::string& Value) {
  if (Value.empty()) return std::nullopt;
  for (const char C : Value)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) return "The value for 'UnresolvedTo' holds a control character";
  const auto At = Value.find('@');
  // "a@b" passes (At 1 > 0, 2 < 3, no second "@"). "@b", "a@" and "a@b@c" fail. A bare name such
  // as "bob" passes the "@" part because it has no "@" at all.
  const bool Address = IsRecipientAddress(Value) && Value.find(' ') == std::string::npos &&
                       (At == std::string::npos ||
                        (At > 0 && At + 1 < Value.size() && Value.find('@', At + 1) == std::string::npos));
  if (Address) return std::nullopt;
  return "'UnresolvedTo' takes a mail address (user@domain) or a user name of the local domain; '" + Value +
         "' is neither";
}
