// The dial-up bracket around a scan run's account loop: offline with "Dial On
// Demand" set, the run starts dialling the configured connection and goes on at
// once; after the loop it asks for the line it dialled to be hung up.
//
// The run's manager took its view of the connections when DmScan was made and has
// no timer that ticks on this thread, so it never sees the dialled line come up:
// the hang-up does nothing and the line stays up for later runs, which then find
// the machine online and dial nothing.
#include "config/DatamodScan.h"
#include "config/etc.h"
#include "engine/scan/ThreadScanMailBoxes.h"

void TThreadScanMailBoxes::OpenDialupBracket() {
  FDialledEntry = -1;
  TDmScan& Dm = DmScan();
  if (IsOnline() || !Dm.dbSystem.FieldByName("RasEnabled").AsBoolean()) return;
  // The name must match the phone book's exactly, capitals included.
  FDialledEntry = Dm.Ras->IndexOf(Dm.dbSystem.FieldByName("RasConnection").AsString());
  if (FDialledEntry >= 0) Dm.Ras->Dial(FDialledEntry);
}

void TThreadScanMailBoxes::CloseDialupBracket() {
  if (FDialledEntry >= 0) DmScan().Ras->HangUp(FDialledEntry);
}
