// TSmtpDataStream: line-end repair and dot-stuffing of the DATA stream (see the header).
#include "engine/smtp/SmtpDataStream.h"

#include <algorithm>
#include <cstring>

TSmtpDataStream::TSmtpDataStream(TSink Sink) : FSink(std::move(Sink)) { FOut.reserve(BurstSize + 1024); }

void TSmtpDataStream::Put(const char* Data, std::size_t Length) {
  // The buffer never holds more than a burst: a long run fills it up, and what is left
  // of the run, a burst or more, passes on without a copy.
  while (Length > 0) {
    if (FOut.empty() && Length >= BurstSize) {
      FSink(std::string_view(Data, Length));
      return;
    }
    const std::size_t Part = std::min(Length, BurstSize - FOut.size());
    FOut.append(Data, Part);
    Data += Part;
    Length -= Part;
    if (FOut.size() >= BurstSize) {
      FSink(FOut);
      FOut.clear();
    }
  }
}

void TSmtpDataStream::EndLine() {
  Put("\r\n", 2);
  FAtLineStart = true;
}

void TSmtpDataStream::Write(std::string_view Data) {
  const char* P = Data.data();
  const char* const End = P + Data.size();
  if (P == End) return;
  if (FPendingCR) {
    FPendingCR = false;
    if (*P == '\n') ++P;  // the CR LF pair was split between two writes
    EndLine();
  }
  // Lines that end in CR LF, hold no other CR and start with no dot pass on unchanged, as
  // one run [Run, P); the others are repaired line by line.
  const char* Run = P;
  while (P < End) {
    if (FAtLineStart) {
      FAtLineStart = false;
      if (*P == '.') {
        Put(Run, static_cast<std::size_t>(P - Run));
        Put(".", 1);
        Run = P;
      }
    }
    const auto Left = static_cast<std::size_t>(End - P);
    const char* Lf = static_cast<const char*>(std::memchr(P, '\n', Left));
    const char* Limit = Lf ? Lf : End;
    const char* Cr = static_cast<const char*>(std::memchr(P, '\r', static_cast<std::size_t>(Limit - P)));
    if (Lf && Cr == Lf - 1) {
      P = Lf + 1;
      FAtLineStart = true;
      continue;
    }
    Put(Run, static_cast<std::size_t>(P - Run));
    if (Cr) {
      Put(P, static_cast<std::size_t>(Cr - P));
      if (Cr + 1 == End) {
        FPendingCR = true;
        return;
      }
      P = Cr + (Cr[1] == '\n' ? 2 : 1);
      EndLine();
    } else if (Lf) {
      Put(P, static_cast<std::size_t>(Lf - P));
      P = Lf + 1;
      EndLine();
    } else {
      Put(P, Left);
      return;
    }
    Run = P;
  }
  Put(Run, static_cast<std::size_t>(P - Run));
}

void TSmtpDataStream::Finish() {
  if (FPendingCR) {
    FPendingCR = false;
    EndLine();
  }
  if (!FAtLineStart) EndLine();
  FOut.append(".\r\n");
  FSink(FOut);
  FOut.clear();
}
