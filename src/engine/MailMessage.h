// TMailMessage: the mail message component of a scan run.
// (Interim declaration; the message component proper replaces it.)
#pragma once

class TMailMessage {
 public:
  TMailMessage() = default;
};
