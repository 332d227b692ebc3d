// The dial-up bracket around a scan run's account loop.
// (Interim: dials nothing until the dial-up manager lands.)
#include "engine/ThreadScanMailBoxes.h"

void TThreadScanMailBoxes::OpenDialupBracket() { FDialledEntry = -1; }
void TThreadScanMailBoxes::CloseDialupBracket() {}
