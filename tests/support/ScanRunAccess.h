// TScanRunAccess: lets tests and benchmarks hand a run a scan data module of their own
// and call the run's own steps without starting its thread.
#pragma once

#include <memory>
#include <string>

#include "config/DatamodScan.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "engine/smtp/DeliveryChannel.h"

class TScanRunAccess {
 public:
  static std::unique_ptr<TThreadScanMailBoxes> RunWith(std::unique_ptr<TDmScan> DmScan) {
    auto Run = TThreadScanMailBoxes::CreateSuspended();
    Run->FDmScan = std::move(DmScan);
    return Run;
  }
  static TDmScan& DmScan(TThreadScanMailBoxes& Run) { return Run.DmScan(); }
  static void WriteLog(TThreadScanMailBoxes& Run, const std::string& Message) { Run.WriteLog(Message); }
  // One message on a channel of its own, ended with the call (as a session of one).
  static void ForwardMessage(TThreadScanMailBoxes& Run, int AccountID, TMailMessage& Message) {
    TDeliveryChannel Delivery;
    Run.ForwardMessage(AccountID, Message, Delivery);
  }
  static void ForwardMessage(TThreadScanMailBoxes& Run, int AccountID, TMailMessage& Message,
                             TDeliveryChannel& Delivery) {
    Run.ForwardMessage(AccountID, Message, Delivery);
  }
  static void SendToUserList(TThreadScanMailBoxes& Run, int AccountID, TMailMessage& Message) {
    Run.SendToUserList(AccountID, Message);
  }
  static bool HasConnectorHeader(const TMailMessage& Message) {
    return TThreadScanMailBoxes::HasConnectorHeader(Message);
  }
  static void AddConnectorHeader(TMailMessage& Message) { TThreadScanMailBoxes::AddConnectorHeader(Message); }
};
