// Pop3Probe: see Pop3Probe.h.
#include "engine/detect/Pop3Probe.h"

#include <exception>

#include "engine/net/Net.h"

namespace {

bool IsOk(std::string_view Line) { return Line.substr(0, 3) == "+OK"; }

// The CAPA answer lists STLS (RFC 2595); at most a bounded number of lines is read.
bool OffersStls(TNetConnection& C, std::chrono::milliseconds Wait) {
  C.Write("CAPA\r\n", Wait);
  C.Flush(Wait);
  C.BeginStep(Wait);
  if (!IsOk(C.ReadLine(Wait))) return false;
  bool Stls = false;
  for (int I = 0; I < 256; ++I) {
    const std::string_view Line = C.ReadLine(Wait);
    if (Line == ".") return Stls;
    if (Line.size() >= 4 && (Line.substr(0, 4) == "STLS" || Line.substr(0, 4) == "stls") &&
        (Line.size() == 4 || Line[4] == ' '))
      Stls = true;
  }
  return false;
}

}  // namespace

TProbeResult ProbePop3(const std::string& Host, std::uint16_t Port, TTransportSecurity Security,
                       std::chrono::milliseconds Wait, const std::string& CAFile, int CancelFd) {
  TProbeResult R;
  TNetConnection C;
  C.SetCancelFd(CancelFd);
  C.SetMaxLineLength(4096);
  TTlsOptions Tls;
  Tls.CAFile = CAFile;
  auto Handshake = [&] {
    try {
      C.StartTls(Tls, Host, Port, Wait, {});
    } catch (const ETlsError& E) {
      // A refused certificate is still a POP3 server with TLS there (after the
      // greeting with STLS); with implicit TLS it is a TLS server on a POP3 port.
      if (E.ServerCertSHA256().empty()) throw;
      R.Pop3 = true;
      R.Untrusted = E.what();
      return false;
    }
    return true;
  };
  try {
    C.Connect(Host, Port, Wait);
    if (Security == TTransportSecurity::ImplicitTls) {
      if (!Handshake()) return R;
      C.BeginStep(Wait);
      if (!IsOk(C.ReadLine(Wait))) {
        R.Failure = "no POP3 greeting";
        return R;
      }
    } else {
      C.BeginStep(Wait);
      if (!IsOk(C.ReadLine(Wait))) {
        R.Failure = "no POP3 greeting";
        return R;
      }
      if (!OffersStls(C, Wait)) {
        R.Failure = "POP3 without STLS (no TLS)";
        return R;
      }
      C.Write("STLS\r\n", Wait);
      C.Flush(Wait);
      C.BeginStep(Wait);
      if (!IsOk(C.ReadLine(Wait))) {
        R.Failure = "STLS refused";
        return R;
      }
      C.EndStep();
      if (!Handshake()) return R;
    }
    R.Pop3 = true;
    C.Write("QUIT\r\n", Wait);
    C.Close(Wait);
  } catch (const std::exception& E) {
    R.Failure = E.what();
  }
  return R;
}
