// MailboxSession: one account's POP3 session.
// (Interim: does nothing until POP3 retrieval lands.)
#include "engine/ThreadScanMailBoxes.h"

void TThreadScanMailBoxes::MailboxSession() {}
