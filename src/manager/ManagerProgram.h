// The objects of TorvaneManager, made in the start-up order of the program: the
// editing model TDmInOut (dial-up monitoring on a Qt timer, then the tables), the
// main window (which arms its timer), then the three dialogs, each made once and
// shown modally whenever asked. All of them live until the program ends.
#pragma once

#include <memory>

class TDmInOut;
class TfrmMain;
class TfrmEditAccounts;
class TfrmAccountDetails;
class TfrmSchedule;

class TManagerProgram {
 public:
  // Raises what loading the tables raises; nothing is written over a file that
  // could not be read.
  TManagerProgram();
  ~TManagerProgram();
  TManagerProgram(const TManagerProgram&) = delete;
  TManagerProgram& operator=(const TManagerProgram&) = delete;

  std::unique_ptr<TDmInOut> DmInOut;
  std::unique_ptr<TfrmMain> frmMain;
  std::unique_ptr<TfrmAccountDetails> frmAccountDetails;
  std::unique_ptr<TfrmEditAccounts> frmEditAccounts;
  std::unique_ptr<TfrmSchedule> frmSchedule;
};
