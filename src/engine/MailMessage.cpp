// TMailMessage (interim body, replaced by the full component shortly).
#include "engine/MailMessage.h"

TMailMessage::TMailMessage() = default;
TMailMessage::~TMailMessage() = default;
void TMailMessage::Clear() {}
// Pop3Client's Retrieve calls BeginLoad, then Append for each chunk, then EndLoad; BeginLoad goes
// through Clear, so a message object used for a second download starts out empty.
void TMailMessage::BeginLoad() { Clear(); }
void TMailMessage::Append(const char*, std::size_t) {}
void TMailMessage::EndLoad() {}
void TMailMessage::AddRawHeader(std::string_view) {}
std::vector<std::string> TMailMessage::HeaderValues(std::string_view) const { return {}; }
void TMailMessage::EnvelopeFromLists() {}
std::string TMailMessage::DeliveryHeaderBlock() const { return {}; }
void TMailMessage::ReadBody(const std::function<void(std::string_view)>&) const {}
double ToLocalDateTime(std::time_t) { return 0; }
double LocalDateTimeNow() { return 0; }
