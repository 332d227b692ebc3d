// Recipient resolution: the list operations, both forward methods with the envelope
// kept apart from the header lists, and the delivery-header fallback.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/message/MailMessage.h"
#include "engine/message/RecipientResolution.h"

// Readable failures for list comparisons (internal to this file).
static void PrintTo(const TEmailAddressItem& Item, std::ostream* Os) { *Os << '"' << Item.Name << "\" <" << Item.Address << '>'; }

namespace {

using TList = TEmailAddressList;
using TStrings = std::vector<std::string>;

// Runs BeginLoad, Append and EndLoad in that order, so every case has its whole raw text, header
// and body, parsed before a resolver reads To, Cc or the delivery headers.
void Load(TMailMessage& M, const std::string& Raw) {
  M.BeginLoad();
  M.Append(Raw);
  M.EndLoad();
}

}  // namespace

TEST(RecipientLists, ReplaceDomain) {
  struct TCase {
    const char* Name;
    TList In;
    std::string Search, Suffix;
    TList Out;
  };
  const TCase Cases[] = {
      {"two external addresses, names dropped, order kept",
       {{"ann@ext.com", "Ann"}, {"bob@ext.com", "Bob"}}, "@ext.com", "@local.lan",
       {{"ann@local.lan", ""}, {"bob@local.lan", ""}}},
      {"empty user part stays", {{"@ext.com", "X"}}, "@ext.com", "@local.lan", {{"@ext.com", "X"}}},
      {"other domain stays", {{"c@other.org", "C"}}, "@ext.com", "@local.lan", {{"c@other.org", "C"}}},
      {"other case stays", {{"d@EXT.com", ""}}, "@ext.com", "@local.lan", {{"d@EXT.com", ""}}},
      {"country suffix rewritten too", {{"e@ext.com.au", ""}}, "@ext.com", "@local.lan", {{"e@local.lan", ""}}},
      {"empty external domain: every domain replaced", {{"f@any.org", "F"}, {"g@x.y", ""}}, "@", "@local.lan",
       {{"f@local.lan", ""}, {"g@local.lan", ""}}},
      {"empty local domain", {{"h@ext.com", ""}}, "@ext.com", "@", {{"h@", ""}}},
      {"first occurrence decides", {{"i@ext.com@ext.com", ""}}, "@ext.com", "@l", {{"i@l", ""}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // ReplaceDomain changes the list in place, so each case works on a copy of its const input.
    TList L = C.In;
    ReplaceDomain(L, C.Search, C.Suffix);
    EXPECT_EQ(L, C.Out);
  }
}

TEST(RecipientLists, RemoveDomain) {
  TList L = {{"a@ext.com", ""}, {"b@other.org", "B"}, {"c@ext.com.au", ""}, {"d@EXT.COM", ""}, {"e@ext.com", "E"}};
  RemoveDomain(L, "@ext.com");
  EXPECT_EQ(L, (TList{{"b@other.org", "B"}, {"d@EXT.COM", ""}}));
}

TEST(RecipientResolution, KeepUsernameEnvelopeHoldsOnlyRewrittenAddresses) {
  struct TCase {
    const char* Name;
    std::string Header;
    TStrings Envelope;
    TList To, Cc, Bcc;
  };
  const TCase Cases[] = {
      {"To before Cc",
       "To: \"Ann\" <ann@ext.com>\r\nCc: bob@ext.com\r\n",
       {"ann@local.lan", "bob@local.lan"},
       {{"ann@local.lan", ""}},
       {{"bob@local.lan", ""}},
       {}},
      {"other domains stay in the header, not in the envelope",
       "To: ann@ext.com, Carl <carl@other.org>\r\nCc: dora@EXT.COM\r\n",
       {"ann@local.lan"},
       {{"ann@local.lan", ""}, {"carl@other.org", "Carl"}},
       {{"dora@EXT.COM", ""}},
       {}},
      {"delivery headers when To and Cc name no one of the domain",
       "To: list@lists.org\r\nDelivered-To: frank@ext.com\r\nX-Original-To: <gina@ext.com>\r\n"
       "Delivered-To: frank@ext.com\r\nEnvelope-To: hal@other.org\r\nX-Envelope-To: ian@ext.com, jo@ext.com\r\n",
       {"frank@local.lan", "gina@local.lan", "ian@local.lan", "jo@local.lan"},
       {{"list@lists.org", ""}},
       {},
       {{"frank@local.lan", ""}, {"gina@local.lan", ""}, {"ian@local.lan", ""}, {"jo@local.lan", ""}}},
      {"delivery headers unused while To names the mailbox",
       "To: kim@ext.com\r\nDelivered-To: other@ext.com\r\n",
       {"kim@local.lan"},
       {{"kim@local.lan", ""}},
       {},
       {}},
      {"no recipient anywhere", "To: x@other.org\r\nDelivered-To: y@other.org\r\n", {}, {{"x@other.org", ""}}, {}, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TMailMessage M;
    Load(M, C.Header + "Subject: s\r\n\r\nbody");
    ResolveKeepUsername(M, "ext.com", "local.lan");
    EXPECT_EQ(M.Envelope(), C.Envelope);
    EXPECT_EQ(M.To(), C.To);
    EXPECT_EQ(M.Cc(), C.Cc);
    EXPECT_EQ(M.Bcc(), C.Bcc);
    // A Bcc address may appear only in the envelope; the header block built for delivery names
    // none of them.
    for (const auto& B : C.Bcc) EXPECT_EQ(M.DeliveryHeaderBlock().find(B.Address), std::string::npos);
  }

  // An address with an empty user part stays in its list and is not offered: it names
  // no mailbox, and a refused recipient would fail the message at every run.
  TMailMessage M;
  Load(M, "To: eve@ext.com\r\n\r\n");
  // The empty-user address is put in front of eve after loading. It must stay first and unchanged
  // while eve behind it is still rewritten and offered.
  M.To().insert(M.To().begin(), {"@ext.com", "Nobody"});
  ResolveKeepUsername(M, "ext.com", "local.lan");
  EXPECT_EQ(M.Envelope(), TStrings{"eve@local.lan"});
  EXPECT_EQ(M.To(), (TList{{"@ext.com", "Nobody"}, {"eve@local.lan", ""}}));
}

// In these cases an entry without '@' gets "@local.lan" appended and one with '@' is taken as it
// stands. Empty entries are dropped and duplicates kept, in table order. External-domain addresses
// leave To and Cc; others stay there without being offered.
TEST(RecipientResolution, SendToListEnvelopeIsTheListOnly) {
  struct TCase {
    const char* Name;
    std::string Header;
    TStrings List;
    TStrings Envelope;
    TList To, Cc;
  };
  const TCase Cases[] = {
      {"external domain only, three entries in table order",
       "To: ann@ext.com\r\n",
       {"zed", "amy@local.lan", "bo"},
       {"zed@local.lan", "amy@local.lan", "bo@local.lan"},
       {},
       {}},
      {"other domains stay in To and Cc but are not offered",
       "To: ann@ext.com, carl@other.org\r\nCc: dan@third.net, eve@ext.com\r\n",
       {"all"},
       {"all@local.lan"},
       {{"carl@other.org", ""}},
       {{"dan@third.net", ""}}},
      {"empty entries skipped, duplicates kept",
       "To: ann@ext.com\r\n",
       {"", "x", "x", "y@elsewhere.org"},
       {"x@local.lan", "x@local.lan", "y@elsewhere.org"},
       {},
       {}},
      {"no list: no recipient", "To: ann@ext.com\r\n", {}, {}, {}, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TMailMessage M;
    Load(M, C.Header + "Subject: s\r\n\r\nbody");
    ResolveSendToList(M, "ext.com", "local.lan", C.List);
    EXPECT_EQ(M.Envelope(), C.Envelope);
    EXPECT_EQ(M.To(), C.To);
    EXPECT_EQ(M.Cc(), C.Cc);
    TStrings Bcc;
    for (const auto& B : M.Bcc()) {
      EXPECT_EQ(B.Name, "");
      Bcc.push_back(B.Address);
    }
    EXPECT_EQ(Bcc, C.Envelope) << "the list travels in Bcc";
    const std::string Block = M.DeliveryHeaderBlock();
    // No list address may leak into the header block. When To ends up empty, the block has no To
    // line at all rather than an empty one.
    for (const auto& E : C.Envelope) EXPECT_EQ(Block.find(E), std::string::npos) << "no header names " << E;
    if (C.To.empty()) {
      EXPECT_EQ(Block.find("To:"), std::string::npos);
    }
  }
}

// Without a resolver, EnvelopeFromLists offers To then Cc exactly as parsed, domains untouched,
// and the header block repeats both lines in that order.
TEST(RecipientResolution, OtherMethodsOfferTheMessagesOwnRecipients) {
  TMailMessage M;
  Load(M, "To: a@ext.com, b@other.org\r\nCc: c@x.y\r\n\r\n");
  M.EnvelopeFromLists();
  EXPECT_EQ(M.Envelope(), (TStrings{"a@ext.com", "b@other.org", "c@x.y"}));
  EXPECT_EQ(M.DeliveryHeaderBlock(), "To: a@ext.com, b@other.org\r\nCc: c@x.y\r\n");
}

// An address holding a NUL or another control character names no mailbox: no method
// offers it, and it does not hide the addresses after it.
TEST(RecipientResolution, AddressWithAControlByteIsNoRecipient) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL; a plain literal turned into std::string would stop at
  // "a".
  const std::string Raw = "To: a\0b@ext.com, c@ext.com\r\nCc: d@ext\x01.com, <e\x7f@ext.com>, f@ext.com\r\n\r\nbody"s;
  {
    TMailMessage M;
    Load(M, Raw);
    ResolveKeepUsername(M, "ext.com", "local.lan");
    EXPECT_EQ(M.Envelope(), (TStrings{"c@local.lan", "f@local.lan"}));
    // The NUL address stays in To unrewritten, yet c after it is still rewritten, so a bad address
    // neither joins the envelope nor ends the parse. The d and e entries in Cc are left out the
    // same way.
    EXPECT_EQ(M.To(), (TList{{"a\0b@ext.com"s, ""}, {"c@local.lan", ""}}));
  }
  {
    TMailMessage M;
    Load(M, "To: o@else.org\r\nDelivered-To: x\0y@ext.com, z@ext.com\r\n\r\n"s);
    ResolveKeepUsername(M, "ext.com", "local.lan");
    EXPECT_EQ(M.Envelope(), TStrings{"z@local.lan"}) << "nor from a delivery header";
  }
  {
    TMailMessage M;
    Load(M, Raw);
    M.EnvelopeFromLists();
    EXPECT_EQ(M.Envelope(), (TStrings{"c@ext.com", "f@ext.com"}));
  }
  {
    TMailMessage M;
    Load(M, Raw);
    // List entries are screened too: the control-byte entry and the NUL entry are dropped, leaving
    // only "ok" with the local domain appended.
    ResolveSendToList(M, "ext.com", "local.lan", {"ok", "bad\x01", "x\0y@local.lan"s});
    EXPECT_EQ(M.Envelope(), TStrings{"ok@local.lan"});
  }
}
