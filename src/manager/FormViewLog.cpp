/*
 * Shows the end of a log file in a read-only box and keeps reading whatever is appended. A timer
 * that starts on show and stops on hide calls Follow once a second. Follow keeps the byte offset
 * FReadTo and reads only the bytes past it. Append holds an unfinished last line in FPartial until
 * its newline arrives, so the box only ever receives whole lines.
 */
#include "manager/FormViewLog.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

TfrmViewLog::TfrmViewLog(QString LogPath, QWidget* Parent)
    : QDialog(Parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint),
      FLogPath(std::move(LogPath)) {
  setWindowTitle(QStringLiteral("Torvane Log"));
  labFile = new QLabel(FLogPath, this);
  labFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
  memLog = new QPlainTextEdit(this);
  memLog->setReadOnly(true);
  memLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  // A megabyte of the shortest log lines, and no more while the window follows.
  memLog->setMaximumBlockCount(200000);
  memLog->setFont(QFont(QStringLiteral("monospace")));
  butClose = new QPushButton(QStringLiteral("Close"), this);
  butClose->setDefault(true);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  Buttons->addWidget(butClose);
  auto* Main = new QVBoxLayout(this);
  Main->addWidget(labFile);
  Main->addWidget(memLog, 1);
  Main->addLayout(Buttons);
  resize(760, 420);

  tmrFollow = new QTimer(this);
  tmrFollow->setInterval(FollowMs);
  QObject::connect(tmrFollow, &QTimer::timeout, this, [this] { Follow(); });
  QObject::connect(butClose, &QPushButton::clicked, this, &QDialog::accept);
}

void TfrmViewLog::showEvent(QShowEvent* Event) {
  Follow();
  tmrFollow->start();
  QDialog::showEvent(Event);
}

void TfrmViewLog::hideEvent(QHideEvent* Event) {
  tmrFollow->stop();
  QDialog::hideEvent(Event);
}

void TfrmViewLog::Follow() {
  QFile File(FLogPath);
  if (!File.open(QIODevice::ReadOnly)) {
    // The message appears only when nothing has been read yet; a log that vanishes later leaves
    // its text on screen. Setting -1 makes the next successful open start again from the tail.
    if (FReadTo < 0) memLog->setPlainText(QStringLiteral("The log %1 cannot be read yet: %2")
                                              .arg(FLogPath, File.exists() ? File.errorString()
                                                                           : QStringLiteral("there is no such file")));
    FReadTo = -1;
    return;
  }
  const std::int64_t Size = File.size();
  // A file shorter than what was already read has been truncated or replaced, so reading starts
  // over from its last TailBytes. A 3 MB log starts at 2 MB; a 200 KB log starts at 0.
  bool Restart = FReadTo < 0 || Size < FReadTo;
  if (Restart) {
    memLog->clear();
    FPartial.clear();
    FReadTo = std::max<std::int64_t>(0, Size - TailBytes);
  }
  if (Size == FReadTo) return;
  // A failed seek leaves FReadTo as it was, so the next tick tries the same range again.
  if (!File.seek(FReadTo)) return;
  QByteArray Bytes = File.read(Size - FReadTo);
  // Only a read that began past the file's start can begin mid-line; a read from 0 starts on a
  // whole line.
  const bool Cut = Restart && FReadTo > 0;
  FReadTo += Bytes.size();
  // A tail that starts inside a line shows from the next whole line.
  if (Cut) {
    const qsizetype Newline = Bytes.indexOf('\n');
    Bytes = Newline < 0 ? QByteArray() : Bytes.mid(Newline + 1);
  }
  Append(Bytes);
}

void TfrmViewLog::Append(const QByteArray& Bytes) {
  QByteArray Text = FPartial + Bytes;
  const qsizetype LastNewline = Text.lastIndexOf('\n');
  if (LastNewline < 0) {
    FPartial = Text;
    return;
  }
  FPartial = Text.mid(LastNewline + 1);
  Text.truncate(LastNewline);
  QScrollBar* Bar = memLog->verticalScrollBar();
  // Only a view already scrolled to the bottom follows new lines; a view the user scrolled up
  // stays where it is.
  const bool AtEnd = Bar->value() == Bar->maximum();
  // appendPlainText adds one block per line; the log's lines end with "\r\n" or "\n".
  memLog->appendPlainText(QString::fromUtf8(Text).remove(QLatin1Char('\r')));
  if (AtEnd) Bar->setValue(Bar->maximum());
}
