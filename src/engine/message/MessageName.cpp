// MessageName: see MessageName.h.
#include "engine/message/MessageName.h"

#include <string_view>

#include "engine/base/Diagnostics.h"
#include "engine/message/MailMessage.h"
#include "platform/Trim.h"

std::string MessageName(const TMailMessage& Message, int Number) {
  for (const auto& Value : Message.HeaderValues("Message-ID")) {
    // A field that is empty or all blanks is passed over, so a later Message-ID can still name the
    // message.
    const std::string_view Id = platform::Trim(Value);
    if (!Id.empty()) return diagnostics::Printable(Id, 200);
  }
  // Numbers below 1 fall through to the fixed text.
  if (Number >= 1) return "number " + std::to_string(Number);
  return "without a Message-ID";
}
