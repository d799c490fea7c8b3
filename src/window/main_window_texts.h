#pragma once
// Every text the main window shows of its own: its caption and buttons, its
// message boxes, and what the log pane says during identification, the
// readiness check and a job. They carry their own "\r\n" line breaks.
// (Explanations of a failed open or a missing proxy loader are made where
// the failure is known.)

namespace tolvar {

// The window.
inline constexpr char kWindowCaption[] = "Tolvar Mobile Scanner v3.3";
inline constexpr char kFlashCaption[] = "FLASH";
inline constexpr char kStopCaption[] = "STOP";
inline constexpr char kNoPortBox[] =
    "Do not find USB COM driver. Please install the Tolvar Mobile Scanner COM Driver First.";
inline constexpr char kPathTooLongBox[] = "File path and name over Length(>256bytes)!\r\n";
inline constexpr char kCreateThreadFailedBox[] = "Create thread fail!";
// Asked when the window is closed while a job runs.
inline constexpr char kStopAndExitQuestion[] =
    "A firmware upgrade is running. Stop it and exit?\r\n\r\n"
    "A scanner stopped in the middle of an upgrade may not start until it is upgraded again.";

// Identification.
inline constexpr char kDataPipeModeText[] =
    "Scanner is in USB Datapipe mode, please change the scanner into USB COM mode in order to perform the "
    "firmware update and then select the COM port for the scanner.\r\n";
inline constexpr char kHidModeText[] =
    "Scanner is in USB HID keyboard mode, please change the scanner into USB COM mode in order to perform "
    "the firmware update and then select the COM port for the scanner.\r\n";
inline constexpr char kNotConnectedText[] = "Scanner is not connected.\r\n";
inline constexpr char kSearchingText[] = "\r\n\r\nSearching for device.....";
inline constexpr char kPortFailedText[] = "Can not open the com port.\r\n";
inline constexpr char kKD5342Line[] = "\r\nHareware KD5342:KB5342+KC9013";
inline constexpr char kKD5310Line[] = "\r\nHareware KD5310:KB5310+KC9013";

// The readiness check's guidance; "@ " marks a point to check.
inline constexpr char kFoundText[] = "connected with device.\r\n";
inline constexpr char kNotFoundText[] =
    "Fail connected with device!Check interface(COM# or USB),first!\r\n\r\nAnd check as below(@ front):\r\n";
inline constexpr char kBulkToSerialLine[] = "@ Check:\"Bulk to serial\"?(if device plug in USB)\r\n";
inline constexpr char kChooseProgramLine[] = "@ Select:<<Application>>* or <<Kernel>>?\r\n";
inline constexpr char kLoadFileLine[] = "@ >>>: Load firmware file!\r\n";
inline constexpr char kPackageMismatchLine[] = "@ Check the file of firmware and hardname matching!\r\n";
inline constexpr char kPlainMismatchLine[] = "@ Check between firmware'file and hardname!\r\n";
inline constexpr char kPackageDamagedLine[] = "@ Check the file of firmware: it is damaged or cannot be unpacked!\r\n";
inline constexpr char kReadyText[] = "\r\n Click the <<FLASH>> button to start the upgrade process.\r\n";
inline constexpr char kConnectLaterText[] = "\r\n   When show 'Probing...',connected with PC!";

// A job's stages.
inline constexpr char kObtainingText[] = "Obtaining scanner data ....";
inline constexpr char kProbingText[] =
    "(Connected with PC's interface which you select (And power on if you select COM.))\r\nProbing.";
inline constexpr char kNextBlockText[] = "\r\nNext Block! Probing.";
inline constexpr char kSendingText[] = "data retrieved from device.\r\nSending data ....";
inline constexpr char kConfiguringText[] =
    "100%!\r\nUpdating device [WARNING .... Do not turn off of the device or remove power to the device during "
    "the upgrade process].";
inline constexpr char kWaitingDot[] = ".";

// A job's outcome; `<log>` stands for the upgrade log's path.
inline constexpr char kSuccessText[] = "OK!\r\n\r\n==== Download completed successfully ====";
inline constexpr char kBlockDoneText[] = "OK!\r\n>>>>Current Block Upgrade --- OK!<<<\r\n";
inline constexpr char kUserBreakText[] = "\r\n\r\n----- UPGRADE BREAK by User -----";
inline constexpr char kOpenUsbFailedText[] = "\r\n=== Open USB Fail!===\r\n";
inline constexpr char kOpenComFailedText[] = "\r\n=== Open COM Fail!===\r\n";
inline constexpr char kBreakTail[] = "!\r\n----- UPGRADE BREAK -----";
inline constexpr char kOpenFileFailedHead[] = "\r\nOpen File fail! Check ";
inline constexpr char kTooManyErrorsHead[] = "\r\nOver Errors! Check ";
inline constexpr char kUnexpectedByteHead[] = "\r\nReceive Unknown char! Check ";
inline constexpr char kTimeoutHead[] = "\r\nOver time!Check(";  // the log's path follows, then ")"
inline constexpr char kParamErrorHead[] = " A-Param Error!Check ";
inline constexpr char kUnknownErrorHead[] = " B-Unknown error!Check ";
inline constexpr char kOtherErrorHead[] = " C-Unknown error!Check ";

// Ctrl-C while the scanner writes its flash.
inline constexpr char kWritingFlashText[] =
    "The scanner is writing its flash and must not be stopped now: the upgrade goes on until it is done.";

// After a successful upgrade.
inline constexpr char kRestartedText[] = "\r\n\r\n==== Scanner restarted successfully ==== \r\n";
inline constexpr char kNowVersionText[] = "\r\nNow firmware version: \t";
inline constexpr char kDefaultsSetText[] =
    "\r\nTolvar defaults has successfully set and the scanner is in USB HID keyboard mode. \r\n";

}  // namespace tolvar
