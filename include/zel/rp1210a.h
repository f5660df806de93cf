/* rp1210a.h: the C interface of the VRXRP32 adapter library (RP1210A functions, the three
 * functions of the later API revisions, and the message-window extension for Linux
 * applications).
 *
 * Types: RP1210 "short" is int16_t and RP1210 "long" is int32_t on every platform. Buffers
 * belong to the caller. Every function returns 0 or a positive error code (128 and above),
 * except RP1210_ClientConnect (a client identifier 0..15 or an error code) and
 * RP1210_ReadMessage (a byte count, or a negated error code).
 *
 * Window handles: on Windows the application's HWND; on Linux the 32-bit handle of a message
 * window made with ZEL_CreateMessageWindow (0 = no window: no notifications). */
#ifndef ZEL_RP1210A_H
#define ZEL_RP1210A_H

#include <stdint.h>

#if defined(__GNUC__) && !defined(_WIN32)
#define ZEL_RP1210_EXPORT __attribute__((visibility("default")))
#else
#define ZEL_RP1210_EXPORT
#endif

#ifdef _WIN32
#define ZEL_RP1210_CALL __stdcall
struct HWND__; /* the type behind HWND, so that <windows.h> is not needed here */
typedef struct HWND__* ZEL_RP1210_WINDOW;
#else
#define ZEL_RP1210_CALL
typedef uint32_t ZEL_RP1210_WINDOW;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ---------------------------------------------------------------------------- */
#define ZEL_RP1210_DLL_MAJOR "2"
#define ZEL_RP1210_DLL_MINOR "26"
#define ZEL_RP1210_API_MAJOR "2"
#define ZEL_RP1210_API_MINOR "0"

/* Longest error text (80 characters) plus its NUL: the size RP1210_GetErrorMsg needs. */
#define ZEL_RP1210_ERROR_TEXT_SIZE 81

/* ---- Protocol names for RP1210_ClientConnect ---------------------------------------------- */
#define ZEL_PROTOCOL_J1708 "J1708"
#define ZEL_PROTOCOL_J1939 "J1939"
#define ZEL_PROTOCOL_CAN "CAN"
#define ZEL_PROTOCOL_SIP "SIP" /* the adapter itself: status, versions, firmware download */
/* J1708, J1939 and CAN also take the parameters of the later API revisions after a colon:
 * "J1939:Baud=Auto", "J1939:Baud=250", "CAN:Baud=500000,Channel=1" (docs/configuration.md). */

/* ---- Functions ---------------------------------------------------------------------------- */

/* Connects a client of `protocol` on device `deviceId` (a DeviceInformation section of
 * VRXRP32.INI). Buffer sizes of 0 mean the default (8000); `appPacketizing` is 0 or 1. Takes at
 * least 750 ms, plus 1000 ms after each configured port that fails. */
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL
RP1210_ClientConnect(ZEL_RP1210_WINDOW window, int16_t deviceId, const char* protocol,
                     int32_t txBufferSize, int32_t rxBufferSize, int16_t appPacketizing);
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL RP1210_ClientDisconnect(int16_t clientId);
/* Sends one message. With `notifyStatusOnTx` 1 (needs a window) the result is the id under
 * which the transmit notification will arrive; with `blockOnSend` 1 the call returns once the
 * adapter has transmitted the message. */
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL RP1210_SendMessage(int16_t clientId, const char* message,
                                                             int16_t messageSize,
                                                             int16_t notifyStatusOnTx,
                                                             int16_t blockOnSend);
/* The next received message: 4-byte time stamp (milliseconds since connect, most significant
 * byte first), the echo byte when echo is on, then the message. Answers its length, 0 when
 * none is waiting, or a negated error code (-141: it does not fit and stays queued). */
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL RP1210_ReadMessage(int16_t clientId, char* buffer,
                                                             int16_t bufferSize,
                                                             int16_t blockOnRead);
/* One of the command numbers below; `buffer` carries its data and receives its reply. */
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL RP1210_SendCommand(int16_t commandNumber,
                                                             int16_t clientId, char* buffer,
                                                             int16_t bufferSize);
/* 16 status bytes; the blocking flag has no effect. */
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL RP1210_GetHardwareStatus(int16_t clientId, char* buffer,
                                                                   int16_t bufferSize,
                                                                   int16_t blockOnRequest);
/* Copies "2", "26", "2" and "0" to the start of the four buffers, without a NUL. */
ZEL_RP1210_EXPORT void ZEL_RP1210_CALL RP1210_ReadVersion(char* dllMajor, char* dllMinor,
                                                          char* apiMajor, char* apiMinor);
/* The text of `errorCode` (also of a negated code) with its NUL into `buffer` (81 bytes): 0, or
 * 154 with "The error code could not be identified." for a code without a text. */
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL RP1210_GetErrorMsg(int16_t errorCode, char* buffer);

/* ---- Functions of the later API revisions (RP1210C and later) ----------------------------- */

/* Text sizes of RP1210_ReadDetailedVersion: 16 characters and the NUL. */
#define ZEL_RP1210_DETAILED_VERSION_SIZE 17

/* API version, library version and the adapter's application firmware version (read from the
 * adapter) of a connected client, each a text of at most 16 characters. 0 or an error code. */
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL RP1210_ReadDetailedVersion(int16_t clientId,
                                                                     char* apiVersion,
                                                                     char* dllVersion,
                                                                     char* firmwareVersion);
/* The text of `errorCode` into `description` (81 bytes), as RP1210_GetErrorMsg gives it, and
 * also for the codes of the later forms (454, 456, 457, 600, 601). `*subErrorCode` gets the
 * sub-code of the client's last error when `errorCode` is that error (the command number of a
 * refused RP1210_SendCommand), else -1. 0, or 154 for a code without a text. */
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL RP1210_GetLastErrorMsg(int16_t errorCode,
                                                                 int32_t* subErrorCode,
                                                                 char* description,
                                                                 int16_t clientId);
/* RP1210_GET_CONFIG / RP1210_SET_CONFIG with `input` a ZEL_SCONFIG_LIST (`output` unused).
 * Every other id answers 600 and does nothing. */
ZEL_RP1210_EXPORT int16_t ZEL_RP1210_CALL RP1210_Ioctl(int16_t clientId, int32_t ioctlId,
                                                       void* input, void* output);

enum { RP1210_GET_CONFIG = 0x01, RP1210_SET_CONFIG = 0x02 };
/* Parameters of RP1210_GET_CONFIG and RP1210_SET_CONFIG. */
enum {
  ZEL_CONFIG_DATA_RATE = 0x01, /* bit/s; set only to the rate the link runs */
  ZEL_CONFIG_LOOPBACK = 0x03   /* echo of own transmissions: 0 off, 1 on */
};
typedef struct ZEL_SCONFIG {
  uint32_t parameter;
  uint32_t value;
} ZEL_SCONFIG;
typedef struct ZEL_SCONFIG_LIST {
  uint32_t numOfParams;
  ZEL_SCONFIG* configPtr;
} ZEL_SCONFIG_LIST;

/* ---- Message-window extension (Linux only; Windows applications use their own windows) -----
 * A message window receives the notifications that Windows would post to an HWND: the
 * message ids registered for the INI's MessageString and ErrorString names, and transmit
 * notifications. Give its handle to RP1210_ClientConnect. */
typedef struct ZEL_WindowMessage {
  uint32_t message;
  uint32_t wParam;
  uint32_t lParam;
} ZEL_WindowMessage;

#ifndef _WIN32

/* A new message window of this process; 0 on failure. */
ZEL_RP1210_EXPORT uint32_t ZEL_RP1210_CALL ZEL_CreateMessageWindow(void);
/* Takes the oldest message of `window`, waiting up to `timeoutMs` (0xFFFFFFFF: no time-out).
 * 1 when a message was taken, 0 on time-out or for an unknown window. */
ZEL_RP1210_EXPORT int32_t ZEL_RP1210_CALL ZEL_ReadWindowMessage(uint32_t window,
                                                                ZEL_WindowMessage* message,
                                                                uint32_t timeoutMs);
/* The id registered for a window-message name (the INI's MessageString or ErrorString), as
 * the library registers it; 0 for a null or empty name. */
ZEL_RP1210_EXPORT uint32_t ZEL_RP1210_CALL ZEL_RegisterWindowMessage(const char* name);
/* Destroys a window made by ZEL_CreateMessageWindow; later posts to it fail. */
ZEL_RP1210_EXPORT void ZEL_RP1210_CALL ZEL_DestroyMessageWindow(uint32_t window);
#endif /* _WIN32 */

/* ---- RP1210A command numbers (RP1210_SendCommand) ----------------------------------------- */
enum {
  RP1210_Reset_Device = 0,
  RP1210_Set_All_Filters_States_to_Pass = 3,
  RP1210_Set_Message_Filtering_For_J1939 = 4,
  RP1210_Set_Message_Filtering_For_CAN = 5,
  RP1210_Set_Message_Filtering_For_J1708 = 7,
  RP1210_Generic_Driver_Command = 14,
  RP1210_Set_J1708_Mode = 15,
  RP1210_Echo_Transmitted_Messages = 16,
  RP1210_Set_All_Filters_States_to_Discard = 17,
  RP1210_Set_Message_Receive = 18,
  RP1210_Protect_J1939_Address = 19,
  RP1210_Remove_J1708_Filter = 200,
  RP1210_Remove_J1939_Filter = 201,
  RP1210_Remove_Kind4_Filter = 202,
  RP1210_Remove_CAN_Filter = 204,
  RP1210_Get_Statistics = 205,
  RP1210_Reset_Statistics = 206,
  RP1210_Get_Protocol_Information = 207,
  RP1210_Clear_Protocol_Information = 208,
  RP1210_Get_Adapter_Status = 209,
  RP1210_Get_Bus_Status = 210,
  RP1210_Set_Kind4_Filter = 211,
  RP1210_Get_Hardware_Status = 213,
  RP1210_Set_J1939_Packetizing = 214,
  RP1210_Set_Request_Timeout = 215,
  RP1210_Get_Serial_Number = 250,
  RP1210_Get_Date_Serial_Number = 251,
  RP1210_Firmware_Download = 300,
  RP1210_Get_Version_Text = 301,
  RP1210_Release_J1939_Address = 303,
  RP1210_Set_J1939_Address = 304,
  RP1210_Set_J1708_Baud = 305,
  RP1210_Get_Command_512 = 512,
  RP1210_Get_CAN_Bit_Timing = 514,
  /* Writes ZELINFO.TXT into the current directory; with a buffer, also copies the report's
     text into it (cut to the buffer's size, zero-terminated). */
  RP1210_Write_Information_Report = 702
};

/* ---- Command numbers of the later API revisions ------------------------------------------- *
 * Those that map onto the adapter work; the others (8, 20-23, 27, 29, 30, 33, 41, 42, 46, 48)
 * answer ERR_COMMAND_NOT_SUPPORTED. 215 and 305 keep the meanings above. The ISO15765 ones
 * are for clients connected "ISO15765" (entry layouts in docs/configuration.md). */
enum {
  RP1210_Set_J1708_Filter_Type = 24,         /* 1 byte: 0 inclusive; 1 exclusive is not supported */
  RP1210_Set_J1939_Filter_Type = 25,         /* as 24 */
  RP1210_Set_CAN_Filter_Type = 26,           /* as 24 */
  RP1210_Set_Max_Error_Msg_Size = 28,        /* accepted: no text is longer than 80 characters */
  RP1210_Release_Claimed_J1939_Address = 31, /* 1 byte: the claimed address (303 needs none) */
  RP1210_Set_J1939_Baud = 37,      /* {apply-when flag, baud code}; the adapter runs 250 k */
  RP1210_Flush_Tx_Rx_Buffers = 39, /* empties the client's receive queue */
  RP1210_Get_Protocol_Connection_Speed = 45, /* text: "9600", "250", "500" (k for CAN/J1939) */
  RP1210_Set_CAN_Baud = 47, /* {apply-when flag, baud code}: the rate the link runs */
  RP1210_Set_Message_Filtering_For_ISO15765 = 9, /* 11-byte entries */
  RP1210_Set_ISO15765_Filter_Type = 32,          /* as 24 */
  RP1210_Set_ISO15765_Flow_Control = 34,         /* 15-byte entries */
  RP1210_Clear_ISO15765_Flow_Control = 35,       /* no data */
  RP1210_Set_ISO15765_Baud = 38                  /* as 47 */
};

/* ---- ISO15765 messages (RP1210_ReadMessage: time stamp, echo byte, indication, message) --- */
enum {
  ZEL_ISO15765_ACTUAL_MESSAGE = 0,
  ZEL_ISO15765_CONFIRM = 1,
  ZEL_ISO15765_FF_INDICATION = 2,
  ZEL_ISO15765_RX_ERROR_INDICATION = 3
};

/* Data of RP1210_Firmware_Download (300). */
typedef struct ZEL_FirmwareDownloadParams {
  int16_t downloadType;    /* 1: boot code and application (serial port only); else application */
  uint16_t reserved;       /* 0 */
  uint32_t progressWindow; /* progress-bar window, 0 = none */
  const char* firstFile;   /* type 1: boot-code file; other types: the application file */
  const char* secondFile;  /* type 1: the application file */
} ZEL_FirmwareDownloadParams;

/* ---- Error codes ---------------------------------------------------------------------------- */
enum {
  ERR_DLL_NOT_INITIALIZED = 128,
  ERR_INVALID_CLIENT_ID = 129,
  ERR_CLIENT_ALREADY_CONNECTED = 130,
  ERR_CLIENT_AREA_FULL = 131,
  ERR_FREE_MEMORY = 132,
  ERR_NOT_ENOUGH_MEMORY = 133,
  ERR_INVALID_DEVICE = 134,
  ERR_DEVICE_IN_USE = 135,
  ERR_INVALID_PROTOCOL = 136,
  ERR_TX_QUEUE_FULL = 137,
  ERR_TX_QUEUE_CORRUPT = 138,
  ERR_RX_QUEUE_FULL = 139,
  ERR_RX_QUEUE_CORRUPT = 140,
  ERR_MESSAGE_TOO_LONG = 141,
  ERR_HARDWARE_NOT_RESPONDING = 142,
  ERR_COMMAND_NOT_SUPPORTED = 143,
  ERR_INVALID_COMMAND = 144,
  ERR_TXMESSAGE_STATUS = 145,
  ERR_ADDRESS_CLAIM_FAILED = 146,
  ERR_CANNOT_SET_PRIORITY = 147,
  ERR_CLIENT_DISCONNECTED = 148,
  ERR_CONNECT_NOT_ALLOWED = 149,
  ERR_CHANGE_MODE_FAILED = 150,
  ERR_BUS_OFF = 151,
  ERR_COULD_NOT_TX_ADDRESS_CLAIMED = 152,
  ERR_ADDRESS_LOST = 153,
  ERR_CODE_NOT_FOUND = 154,
  ERR_BLOCK_NOT_ALLOWED = 155,
  ERR_MULTIPLE_CLIENTS_CONNECTED = 156,
  ERR_ADDRESS_NEVER_CLAIMED = 157,
  ERR_WINDOW_HANDLE_REQUIRED = 158,
  ERR_MESSAGE_NOT_SENT = 159,
  ERR_MAX_NOTIFY_EXCEEDED = 160,
  ERR_MAX_FILTERS_EXCEEDED = 161,
  ERR_HARDWARE_STATUS_CHANGE = 162,
  ERR_INVALID_BUFFER = 200,
  ERR_INVALID_PACKETIZATION_FLAG = 201,
  ERR_INI_FILE_NOT_FOUND = 202,
  ERR_INI_SECTION_NOT_FOUND = 204,
  ERR_INI_KEY_NOT_FOUND = 205,
  ERR_INVALID_INI_VALUE = 206,
  ERR_INVALID_PORT_LIST = 208, /* no text: RP1210_GetErrorMsg answers 154 */
  ERR_BLOCKING_WITH_WINDOW = 209,
  ERR_INVALID_FILTER_LENGTH = 210,
  ERR_DATA_LENGTH_EXCEEDED = 211,
  ERR_COMMAND_BUFFER_TOO_SMALL = 212,
  ERR_COMMAND_TIMED_OUT = 213,
  ERR_PLATFORM_NOT_SUPPORTED = 220,
  ERR_BOOT_CODE_NEEDS_SERIAL = 221,
  ERR_COMMAND_QUEUE_FULL = 222,
  ERR_INVALID_CAN_BIT_TIME = 223,
  ERR_CAN_LINK_ACTIVE = 224,
  ERR_BROADCAST_ADDRESS = 225,
  ERR_NO_ADDRESS_RESOURCES = 226,
  ERR_WRONG_PROTOCOL_FOR_COMMAND = 227,
  ERR_ADDRESS_REMOVE_FAILED = 228,
  ERR_ADDRESS_NO_LONGER_VALID = 229,
  ERR_PORT_IN_USE = 230,
  ERR_PORT_NOT_VALID = 231,
  ERR_PACKETIZING_MISMATCH = 232,
  ERR_WRONG_DOWNLOAD_PROTOCOL = 305,
  ERR_FLASH_DOWNLOAD = 306,
  ERR_FIRMWARE_DOWNLOAD = 307,
  ERR_FIRMWARE_FILE_NOT_FOUND = 315,
  ERR_PROTOCOL_INCOMPATIBLE = 441,
  ERR_FIRMWARE_INCOMPATIBLE = 443,
  ERR_ADAPTER_NOT_RESPONDING = 453,
  /* A connect that cannot reach a server at all: the runtime directory is not usable (480),
     or zelserv is not installed beside the library (481). */
  ERR_RUNTIME_OBJECTS_UNUSABLE = 480,
  ERR_SERVER_NOT_FOUND = 481,
  /* The serial port exists but this user may not open it (on Linux: not in the group that owns
     the device, usually dialout). */
  ERR_PORT_ACCESS_DENIED = 482,
  /* Codes of the later API revisions, produced only for their forms. */
  ERR_CAN_BAUD_SET_NONSTANDARD = 454,
  ERR_J1708_BAUD_SET_NONSTANDARD = 456,
  ERR_J1939_BAUD_SET_NONSTANDARD = 457,
  ERR_INVALID_IOCTL_ID = 600,
  ERR_NULL_PARAMETER = 601
};

#ifdef __cplusplus
}
#endif

#endif /* ZEL_RP1210A_H */
