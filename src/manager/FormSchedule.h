// TfrmSchedule: the modal dialog for the scheduler ("Scheduler Enabled", the
// minutes between scans) and dial on demand (the dial-up connection by name).
// A change of the two scheduler controls is in the settings row before the main
// window's timer is re-armed from the row.
#pragma once

#include <QDialog>
#include <functional>

#include "manager/DataBinding.h"

class QCheckBox;
class QComboBox;
class QPushButton;
class QSpinBox;
class TDmInOut;

class TfrmSchedule : public QDialog {
 public:
  // ApplySchedule: the main window's, run on every change of the scheduler controls.
  TfrmSchedule(TDmInOut& DmInOut, std::function<void()> ApplySchedule, QWidget* Parent = nullptr);

  void ChangeSchedule();

  QCheckBox* cbxSchedule;
  QSpinBox* seMinutes;
  QCheckBox* cbxDialOnDemand;
  QComboBox* cbRasList;
  QPushButton* butClose;

 protected:
  // FormShow: loads the controls and fills the connection list afresh.
  void showEvent(QShowEvent* Event) override;

 private:
  TDmInOut& FDmInOut;
  std::function<void()> FApplySchedule;
  TBindings FBindings;
};
