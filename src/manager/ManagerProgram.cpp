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
}

TManagerProgram::~TManagerProgram() = default;
