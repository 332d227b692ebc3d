/*
 * Builds the modal schedule dialog: a scheduler group with an enable box and minutes from 1 to
 * MaxScheduleMinutes, and a RAS group with dial-on-demand and a connection combo. All four
 * controls are bound to fields of the settings row through FBindings. Changing the scheduler
 * controls calls the ApplySchedule callback, so the main window's timer follows at once. Each time
 * the dialog opens, showEvent refills the connection list and reloads every binding.
 */
#include "manager/FormSchedule.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "manager/ErrorBox.h"

// The flags give the window no close box, so the Close button is its only button.
TfrmSchedule::TfrmSchedule(TDmInOut& DmInOut, std::function<void()> ApplySchedule, QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      FDmInOut(DmInOut),
      FApplySchedule(std::move(ApplySchedule)) {
  setWindowTitle(QStringLiteral("Schedule Pop3 Access"));
  setModal(true);

  auto* SchedulerBox = new QGroupBox(QStringLiteral("Scheduler"), this);
  cbxSchedule = new QCheckBox(QStringLiteral("Scheduler Enabled"), SchedulerBox);
  seMinutes = new QSpinBox(SchedulerBox);
  seMinutes->setRange(1, MaxScheduleMinutes);
  seMinutes->setAlignment(Qt::AlignRight);
  auto* Every = new QHBoxLayout;
  Every->addWidget(new QLabel(QStringLiteral("Run every"), SchedulerBox));
  Every->addWidget(seMinutes);
  Every->addWidget(new QLabel(QStringLiteral("Minutes"), SchedulerBox));
  auto* SchedulerLayout = new QVBoxLayout(SchedulerBox);
  SchedulerLayout->addWidget(cbxSchedule);
  SchedulerLayout->addLayout(Every);
  SchedulerLayout->addStretch();

  auto* RasBox = new QGroupBox(QStringLiteral("RAS Settings"), this);
  cbxDialOnDemand = new QCheckBox(QStringLiteral("Dial On Demand"), RasBox);
  cbRasList = new QComboBox(RasBox);
  cbRasList->setMinimumWidth(160);
  auto* ConnectionLabel = new QLabel(QStringLiteral("Connection:"), RasBox);
  ConnectionLabel->setBuddy(cbRasList);
  auto* RasLayout = new QVBoxLayout(RasBox);
  RasLayout->addWidget(cbxDialOnDemand);
  RasLayout->addWidget(ConnectionLabel);
  RasLayout->addWidget(cbRasList);
  RasLayout->addStretch();

  butClose = new QPushButton(QStringLiteral("Close"), this);
  auto* Boxes = new QHBoxLayout;
  Boxes->addWidget(SchedulerBox);
  Boxes->addWidget(RasBox);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  Buttons->addWidget(butClose);
  auto* Main = new QVBoxLayout(this);
  Main->addLayout(Boxes);
  Main->addLayout(Buttons);
  Main->setSizeConstraint(QLayout::SetFixedSize);

  TMemTable& Settings = DmInOut.dbSystem;
  // The bindings connect first, so the row holds the new value when ChangeSchedule runs.
  FBindings.Add<TCheckBinding>(*cbxSchedule, Settings, "CheckSchedule");
  FBindings.Add<TSpinBinding>(*seMinutes, Settings, "Schedule");
  FBindings.Add<TCheckBinding>(*cbxDialOnDemand, Settings, "RASEnabled");
  FBindings.Add<TEditComboBinding>(*cbRasList, Settings, "RASConnection");

  // clicked fires only on user action, so a value loaded into the box does not call
  // ChangeSchedule. The spin box's valueChanged also fires when its value is set from code.
  QObject::connect(cbxSchedule, &QCheckBox::clicked, this, [this] { ChangeSchedule(); });
  QObject::connect(seMinutes, &QSpinBox::valueChanged, this, [this] { ChangeSchedule(); });
  QObject::connect(butClose, &QPushButton::clicked, this, &QDialog::accept);
}

void TfrmSchedule::ChangeSchedule() {
  RunGuarded([this] {
    // With no callback, changes stay in the row, and the timer does not follow until the schedule
    // is applied again.
    if (FApplySchedule) FApplySchedule();
  });
}

void TfrmSchedule::showEvent(QShowEvent* Event) {
  {
    // The list is filled afresh; the stored connection name stays as it is.
    const QSignalBlocker Hold(cbRasList);
    // The list is refilled on each show, so it follows the entries present at that moment.
    cbRasList->clear();
    for (int Index = 0; Index < FDmInOut.Ras->Count(); ++Index)
      cbRasList->addItem(QString::fromStdString(FDmInOut.Ras->EntryName(Index)));
  }
  // Loading after the refill lets the stored connection name be shown against the current list.
  FBindings.LoadAll();
  QDialog::showEvent(Event);
}
