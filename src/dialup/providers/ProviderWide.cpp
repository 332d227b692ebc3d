// The wide-character names of the RAS calls. Torvane looks them up but speaks only
// the ANSI calls, so the providers export them to complete the set and answer
// ERROR_CALL_NOT_IMPLEMENTED.
#include "dialup/providers/ProviderSupport.h"

using namespace ras;

RAS_EXPORT DWORD RasEnumEntriesW(const void*, const void*, void*, DWORD*, DWORD*) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
RAS_EXPORT DWORD RasGetEntryPropertiesW(const void*, const void*, void*, DWORD*, void*,
                                        DWORD*) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
RAS_EXPORT DWORD RasEnumConnectionsW(void*, DWORD*, DWORD*) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
RAS_EXPORT DWORD RasGetProjectionInfoW(HRASCONN, DWORD, void*, DWORD*) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
RAS_EXPORT DWORD RasGetEntryDialParamsW(const void*, void*, BOOL*) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
RAS_EXPORT DWORD RasDialW(void*, const void*, void*, DWORD, void*, HRASCONN*) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
RAS_EXPORT DWORD RasHangUpW(HRASCONN) { return ERROR_CALL_NOT_IMPLEMENTED; }
