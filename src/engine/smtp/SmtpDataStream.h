// TSmtpDataStream: turns message content into the DATA stream of SMTP, in one pass.
//
// Every line end leaves as CR LF: a lone LF and a lone CR each become CR LF, since a
// receiving server may take either for the end of a line, and a "." after it could
// then end the message early and make the rest of it read as commands. A line that
// begins with "." gets a second one (dot-stuffing). Finish() ends an unterminated last
// line and adds the terminating ".". The output is handed to the sink in bursts of
// BurstSize bytes (the last one shorter), never one write per line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class TSmtpDataStream {
 public:
  using TSink = std::function<void(std::string_view)>;
  static constexpr std::size_t BurstSize = 64 * 1024;

  explicit TSmtpDataStream(TSink Sink);
  void Write(std::string_view Data);
  void Finish();

 private:
  void Put(const char* Data, std::size_t Length);
  void EndLine();

  TSink FSink;
  std::string FOut;
  bool FAtLineStart = true;
  bool FPendingCR = false;  // the last byte seen was a CR; its LF may come next
};
