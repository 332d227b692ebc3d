// TfrmViewLog: a window on the end of the activity log (TVN.log in the data
// directory) that follows the lines scans append to it, whoever writes them (this
// program's runs, the service). A log is never rotated and may grow large: only its
// last TailBytes are read, from the first whole line in them. A log that shrank or was
// replaced is read again from its end.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

class TfrmViewLog : public QDialog {
 public:
  explicit TfrmViewLog(QString LogPath, QWidget* Parent = nullptr);

  static constexpr std::int64_t TailBytes = 1024 * 1024;
  static constexpr int FollowMs = 1000;

  // Reads what was appended since the last look (or the tail, the first time).
  void Follow();

  QPlainTextEdit* memLog;
  QLabel* labFile;
  QPushButton* butClose;
  QTimer* tmrFollow;

 protected:
  void showEvent(QShowEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;

 private:
  void Append(const QByteArray& Bytes);

  QString FLogPath;
  std::int64_t FReadTo = -1;   // how far the file has been read; -1: not yet
  QByteArray FPartial;         // a last line still being written
};
