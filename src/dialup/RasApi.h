// The Remote Access Service contract between Torvane and a dial-up provider: the
// structures, codes and call shapes that the dial-up manager relies on. A provider
// is a shared object exporting these calls by name (see dialup/providers/); Torvane
// reaches them only through unit Ras (dialup/Ras.h), never by linking.
//
// The structures are ANSI (single-byte text) and their sizes are fixed: a caller
// sets dwSize to the size of the layout it speaks, and a provider refuses any
// other size. Text fields are zero-terminated within their width. Only the fields
// Torvane reads or fills are named; the rest of each layout is reserved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ManualResetEvent.h"
#include "platform/SysError.h"
#include "platform/WinTypes.h"

namespace ras {

using platform::BOOL;
using platform::DWORD;

// A connection handle: nonzero while it names a connection or a dial under way.
// 32 bits wide so that the layouts below keep their sizes on every platform.
using HRASCONN = std::uint32_t;

// Widths of the text fields, without their terminating zero.
constexpr std::size_t RAS_MaxEntryName = 256;
constexpr std::size_t RAS_MaxDeviceType = 16;
constexpr std::size_t RAS_MaxDeviceName = 128;
constexpr std::size_t RAS_MaxPhoneNumber = 128;
constexpr std::size_t RAS_MaxCallbackNumber = 128;
constexpr std::size_t RAS_MaxAreaCode = 10;
constexpr std::size_t RAS_MaxIpAddress = 15;
constexpr std::size_t RAS_MaxUserName = 256;
constexpr std::size_t RAS_MaxPassword = 256;
constexpr std::size_t RAS_MaxDomain = 15;
constexpr std::size_t RAS_MaxPhonebookPath = 259;

// Result codes. 0 is success; the guard of unit Ras answers RAS_API_ABSENT without
// calling when the provider or the function is missing.
using platform::ERROR_SUCCESS;
using platform::ERROR_FILE_NOT_FOUND;
using platform::ERROR_INVALID_HANDLE;
using platform::ERROR_NOT_ENOUGH_MEMORY;
using platform::ERROR_INVALID_PARAMETER;
using platform::ERROR_CALL_NOT_IMPLEMENTED;
using platform::WAIT_TIMEOUT;
// The Remote Access Service's own codes.
constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
constexpr DWORD ERROR_CANNOT_OPEN_PHONEBOOK = 621;
constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
constexpr DWORD ERROR_PORT_DISCONNECTED = 628;
constexpr DWORD ERROR_INVALID_SIZE = 632;
constexpr DWORD ERROR_PORT_NOT_AVAILABLE = 633;
constexpr DWORD ERROR_NO_ANSWER = 678;
constexpr DWORD ERROR_PROJECTION_NOT_COMPLETE = 730;
constexpr DWORD ERROR_PROTOCOL_NOT_CONFIGURED = 731;
constexpr DWORD RAS_API_ABSENT = 0xFFFFFFFFu;

// Projection asked of RasGetProjectionInfoA: the IP control protocol of a PPP link.
constexpr DWORD RASP_PppIp = 0x8021;

// The message number passed to a notification function of type 0.
constexpr unsigned WM_RASDIALEVENT = 0xCCCD;

// Connection states reported while a dial progresses.
enum RASCONNSTATE : DWORD {
  RASCS_OpenPort = 0,
  RASCS_PortOpened = 1,
  RASCS_ConnectDevice = 2,
  RASCS_DeviceConnected = 3,
  RASCS_AllDevicesConnected = 4,
  RASCS_Authenticate = 5,
  RASCS_AuthNotify = 6,
  RASCS_AuthRetry = 7,
  RASCS_AuthCallback = 8,
  RASCS_AuthChangePassword = 9,
  RASCS_AuthProject = 10,
  RASCS_AuthLinkSpeed = 11,
  RASCS_AuthAck = 12,
  RASCS_ReAuthenticate = 13,
  RASCS_Authenticated = 14,
  RASCS_PrepareForCallback = 15,
  RASCS_WaitForModemReset = 16,
  RASCS_WaitForCallback = 17,
  RASCS_Projected = 18,
  RASCS_StartAuthentication = 19,
  RASCS_CallbackComplete = 20,
  RASCS_LogonNetwork = 21,
  RASCS_SubEntryConnected = 22,
  RASCS_SubEntryDisconnected = 23,
  RASCS_Interactive = 0x1000,
  RASCS_RetryAuthentication = 0x1001,
  RASCS_CallbackSetByCaller = 0x1002,
  RASCS_PasswordExpired = 0x1003,
  RASCS_Connected = 0x2000,
  RASCS_Disconnected = 0x2001,
};

// One phone-book entry name, as listed by RasEnumEntriesA.
struct RASENTRYNAMEA {
  DWORD dwSize;
  char szEntryName[RAS_MaxEntryName + 1];
  char Reserved[3];
};

// One active connection, as listed by RasEnumConnectionsA.
struct RASCONNA {
  DWORD dwSize;
  HRASCONN hrasconn;
  char szEntryName[RAS_MaxEntryName + 1];
  char szDeviceType[RAS_MaxDeviceType + 1];
  char szDeviceName[RAS_MaxDeviceName + 1];
  char Reserved[265];
};

// What is needed to dial an entry; RasGetEntryDialParamsA fills it from the phone
// book, RasDialA dials with it. Holds a password: wipe it after use.
struct RASDIALPARAMSA {
  DWORD dwSize;
  char szEntryName[RAS_MaxEntryName + 1];
  char szPhoneNumber[RAS_MaxPhoneNumber + 1];
  char szCallbackNumber[RAS_MaxCallbackNumber + 1];
  char szUserName[RAS_MaxUserName + 1];
  char szPassword[RAS_MaxPassword + 1];
  char szDomain[RAS_MaxDomain + 1];
  char Reserved[3];
  DWORD dwSubEntry;
  DWORD dwCallbackId;
};

// The IP projection of a PPP link: the local and the server-side address.
struct RASPPPIPA {
  DWORD dwSize;
  DWORD dwError;
  char szIpAddress[RAS_MaxIpAddress + 1];
  char szServerIpAddress[RAS_MaxIpAddress + 1];
};

// The properties of a phone-book entry. A provider may ask for a larger buffer
// than this structure (it answers ERROR_BUFFER_TOO_SMALL with the size it needs);
// the structure always stands at the start of that buffer.
struct RASENTRYA {
  DWORD dwSize;
  DWORD dwfOptions;
  DWORD dwCountryID;
  DWORD dwCountryCode;
  char szAreaCode[RAS_MaxAreaCode + 1];
  char szLocalPhoneNumber[RAS_MaxPhoneNumber + 1];
  char szDeviceType[RAS_MaxDeviceType + 1];
  char szDeviceName[RAS_MaxDeviceName + 1];
  char Reserved[1494];
};

// The sizes fix the layout version both sides speak.
static_assert(sizeof(RASENTRYNAMEA) == 264);
static_assert(sizeof(RASCONNA) == 676);
static_assert(sizeof(RASDIALPARAMSA) == 1060);
static_assert(sizeof(RASPPPIPA) == 40);
static_assert(sizeof(RASENTRYA) == 1796);

// Notification function of type 0: called for every change of a dial's state, on
// a thread of the provider.
using RASDIALFUNC = void (*)(unsigned Msg, DWORD State, DWORD Error);
constexpr DWORD RAS_NOTIFIER_FUNC = 0;

// The call shapes of the ANSI functions, as a provider exports them.
using PFN_RasEnumEntriesA = DWORD (*)(const char* Reserved, const char* Phonebook,
                                      RASENTRYNAMEA* Entries, DWORD* Cb, DWORD* Count);
using PFN_RasGetEntryPropertiesA = DWORD (*)(const char* Phonebook, const char* Entry,
                                             RASENTRYA* RasEntry, DWORD* EntryInfoSize,
                                             unsigned char* DeviceInfo, DWORD* DeviceInfoSize);
using PFN_RasEnumConnectionsA = DWORD (*)(RASCONNA* Connections, DWORD* Cb, DWORD* Count);
using PFN_RasGetProjectionInfoA = DWORD (*)(HRASCONN Conn, DWORD Projection, void* Info,
                                            DWORD* Cb);
using PFN_RasGetEntryDialParamsA = DWORD (*)(const char* Phonebook, RASDIALPARAMSA* Params,
                                             BOOL* Password);
using PFN_RasDialA = DWORD (*)(void* DialExtensions, const char* Phonebook,
                               RASDIALPARAMSA* Params, DWORD NotifierType, void* Notifier,
                               HRASCONN* Conn);
using PFN_RasHangUpA = DWORD (*)(HRASCONN Conn);

}  // namespace ras
