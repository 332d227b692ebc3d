#include "manager/ManagerProgram.h"

#include "config/DataModInOut.h"
#include "manager/FormAccountDetails.h"
#include "manager/FormEditAccounts.h"
#include "manager/FormMain.h"
#include "manager/FormSchedule.h"
#include "manager/QtRefreshTimer.h"

TManagerProgram::TManagerProgram() {
  DmInOut = std::make_unique<TDmInOut>(std::make_unique<TQtRefreshTimer>());
  frmMain = std::make_unique<TfrmMain>(*DmInOut);
  frmAccountDetails = std::make_unique<TfrmAccountDetails>(*DmInOut);
  frmEditAccounts = std::make_unique<TfrmEditAccounts>(*DmInOut, *frmAccountDetails);
  frmSchedule = std::make_unique<TfrmSchedule>(*DmInOut, [Main = frmMain.get()] { Main->ApplySchedule(); });
  frmMain->SetDialogs(frmEditAccounts.get(), frmSchedule.get());
  // What the start did to the tables (a schedule of 0 made 5, the first settings row)
  // is no edit of the user's: from here on a change is saved, or the user lets it go.
  DmInOut->MarkSaved();
}

TManagerProgram::~TManagerProgram() = default;
