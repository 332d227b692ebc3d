// SrvLookup: see SrvLookup.h.
#include "engine/detect/SrvLookup.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Priority and weight are kept beside the target only for sorting.
struct TRecord {
  unsigned Priority, Weight;
  TSrvTarget Target;
};

}  // namespace

TSrvAnswer LookupSrv(const std::string& Name, std::chrono::milliseconds Limit,
                     const std::optional<TNetAddress>& Nameserver) {
  TSrvAnswer Answer;
  // A resolver state of its own, zeroed before res_ninit; once that succeeds, TClose calls
  // res_nclose on every return.
  struct __res_state State;
  std::memset(&State, 0, sizeof State);
  if (res_ninit(&State) != 0) {
    Answer.Failure = "the resolver cannot be set up";
    return Answer;
  }
  struct TClose {
    res_state S;
    ~TClose() { res_nclose(S); }
  } Close{&State};
  if (Nameserver) {
    // Only IPv4 is accepted, since the address is copied into the resolver's sockaddr_in slot.
    if (Nameserver->Address.ss_family != AF_INET) {
      Answer.Failure = "the name server must be an IPv4 address";
      return Answer;
    }
    State.nscount = 1;
    std::memcpy(&State.nsaddr_list[0], &Nameserver->Address, sizeof(sockaddr_in));
  }
  // The whole name as given: no search domains appended.
  State.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
  // Half the limit per try in whole seconds, at least 1, with two tries: 6000 ms gives 3 s per
  // try; 1500 ms gives 0, raised to 1.
  const auto Seconds = std::max<long>(1, static_cast<long>(Limit.count() / 1000 / 2));
  State.retrans = static_cast<int>(Seconds);
  State.retry = 2;

  std::vector<unsigned char> Buffer(NS_MAXMSG);
  const int Length = res_nquery(&State, Name.c_str(), ns_c_in, ns_t_srv, Buffer.data(), static_cast<int>(Buffer.size()));
  if (Length < 0) {
    switch (State.res_h_errno) {
      case HOST_NOT_FOUND:
      case NO_DATA:
        // A name that was answered without records leaves Failure empty and Target empty, which
        // the caller reports as no record.
        return Answer;  // answered: no such record
      case TRY_AGAIN:
        Answer.Failure = "no answer from the DNS server";
        return Answer;
      default:
        Answer.Failure = "the DNS lookup failed";
        return Answer;
    }
  }
  ns_msg Message;
  if (ns_initparse(Buffer.data(), Length, &Message) != 0) {
    Answer.Failure = "the DNS answer cannot be read";
    return Answer;
  }
  std::vector<TRecord> Records;
  const int Count = ns_msg_count(Message, ns_s_an);
  // At most 64 answers are read, and malformed or non-SRV ones are skipped. Rdata holds priority,
  // weight and port as 16-bit fields, then the target name from offset 6, so fewer than 7 bytes
  // cannot hold a target.
  for (int I = 0; I < Count && I < 64; ++I) {
    ns_rr Rr;
    if (ns_parserr(&Message, ns_s_an, I, &Rr) != 0) continue;
    if (ns_rr_type(Rr) != ns_t_srv || ns_rr_rdlen(Rr) < 7) continue;
    const unsigned char* Data = ns_rr_rdata(Rr);
    char Target[NS_MAXDNAME];
    // The message bounds are passed so that compressed names can be expanded.
    if (dn_expand(ns_msg_base(Message), ns_msg_end(Message), Data + 6, Target, sizeof Target) < 0) continue;
    TRecord R{ns_get16(Data), ns_get16(Data + 2), {Target, static_cast<std::uint16_t>(ns_get16(Data + 4))}};
    Records.push_back(R);
  }
  if (Records.empty()) return Answer;
  // Lowest priority first, then highest weight; the stable sort keeps answer order among equal
  // records, and the weight picks no record at random.
  std::stable_sort(Records.begin(), Records.end(), [](const TRecord& A, const TRecord& B) {
    return A.Priority != B.Priority ? A.Priority < B.Priority : A.Weight > B.Weight;
  });
  const TRecord& Best = Records.front();
  // RFC 2782: a single record with the target "." says the service is not offered.
  if (Best.Target.Host.empty() || Best.Target.Host == ".") {
    Answer.NotOffered = true;
    return Answer;
  }
  // A record with port 0 is reported as a failure rather than as a target.
  if (Best.Target.Port == 0) {
    Answer.Failure = "the record names port 0";
    return Answer;
  }
  Answer.Target = Best.Target;
  return Answer;
}
