/*
 * Plain constants with no code: each text is an inline constexpr char array, so every file that
 * includes this header shares one definition, and each array's size is known at compile time. The
 * texts come in two kinds. The log and box texts carry their own "\r\n" pairs at the start or end,
 * and these decide whether the next append begins a new line or continues the current one. The
 * advice and format texts carry no line breaks; their %s and %d placeholders are filled in order
 * by a printf-style call. The advice constants near the end share name stems with the cryptic
 * texts above them.
 */
#pragma once
// Every text the main window shows of its own: its caption and buttons, its
// message boxes, and what the log pane says during identification, the
// readiness check and a job. They carry their own "\r\n" line breaks.
// (Explanations of a failed open or a missing proxy loader are made where
// the failure is known.) The last part holds the plain words that stand
// beside them: the progress bar's line and the advice after a cryptic text.

namespace tolvar {

// The window.
inline constexpr char kWindowCaption[] = "Tolvar Mobile Scanner v3.3";
// FLASH and STOP are the two captions of one button; MainView::ShowJobRunning switches between
// them, and a click on either caption arrives as MainCommand::Flash.
inline constexpr char kFlashCaption[] = "FLASH";
inline constexpr char kStopCaption[] = "STOP";
inline constexpr char kNoPortBox[] =
    "Do not find USB COM driver. Please install the Tolvar Mobile Scanner COM Driver First.";
// Unlike the other box texts, this one ends with its own "\r\n", which is part of what the box
// shows.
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
// The two leading line breaks leave a blank line after whatever the log already holds. There is no
// trailing break, so dots appended afterwards stay on this line.
inline constexpr char kSearchingText[] = "\r\n\r\nSearching for device.....";
inline constexpr char kPortFailedText[] = "Can not open the com port.\r\n";
// Both hardware lines begin with a break and end without one, so each starts its own line after
// the text before it.
inline constexpr char kKD5342Line[] = "\r\nHareware KD5342:KB5342+KC9013";
inline constexpr char kKD5310Line[] = "\r\nHareware KD5310:KB5310+KC9013";

// The readiness check's guidance; "@ " marks a point to check.
inline constexpr char kFoundText[] = "connected with device.\r\n";
// The trailing "\r\n" after "(@ front):" lets each "@ " line below start on its own line. Each of
// those lines ends with its own break, so any number of them can follow in any order.
inline constexpr char kNotFoundText[] =
    "Fail connected with device!Check interface(COM# or USB),first!\r\n\r\nAnd check as below(@ front):\r\n";
inline constexpr char kBulkToSerialLine[] = "@ Check:\"Bulk to serial\"?(if device plug in USB)\r\n";
inline constexpr char kChooseProgramLine[] = "@ Select:<<Application>>* or <<Kernel>>?\r\n";
inline constexpr char kLoadFileLine[] = "@ >>>: Load firmware file!\r\n";
inline constexpr char kPackageMismatchLine[] = "@ Check the file of firmware and hardname matching!\r\n";
inline constexpr char kPlainMismatchLine[] = "@ Check between firmware'file and hardname!\r\n";
inline constexpr char kPackageDamagedLine[] = "@ Check the file of firmware: it is damaged or cannot be unpacked!\r\n";
// The leading "\r\n" puts a blank line between this and the last "@ " line or kFoundText, both of
// which already end with a break.
inline constexpr char kReadyText[] = "\r\n Click the <<FLASH>> button to start the upgrade process.\r\n";
inline constexpr char kConnectLaterText[] = "\r\n   When show 'Probing...',connected with PC!";

// A job's stages.
inline constexpr char kObtainingText[] = "Obtaining scanner data ....";
// Ends with "Probing." and no break. kNextBlockText ends the same way, so a single kWaitingDot
// appended after either extends the same dotted line.
inline constexpr char kProbingText[] =
    "(Connected with PC's interface which you select (And power on if you select COM.))\r\nProbing.";
inline constexpr char kNextBlockText[] = "\r\nNext Block! Probing.";
// Starts in lower case with no leading break. Appended after kObtainingText, which leaves its line
// open, it completes that sentence: "Obtaining scanner data ....data retrieved from device."
inline constexpr char kSendingText[] = "data retrieved from device.\r\nSending data ....";
// Opens with "100%!", which closes the sending line before the warning starts, and ends without a
// break so waiting dots can follow.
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
// Starts with "!" and no break, so it closes whatever the previous append left on the current
// line.
inline constexpr char kBreakTail[] = "!\r\n----- UPGRADE BREAK -----";
// Each head ends with "Check " so that a path appended directly after it reads as the thing to
// check.
inline constexpr char kOpenFileFailedHead[] = "\r\nOpen File fail! Check ";
inline constexpr char kTooManyErrorsHead[] = "\r\nOver Errors! Check ";
inline constexpr char kUnexpectedByteHead[] = "\r\nReceive Unknown char! Check ";
inline constexpr char kTimeoutHead[] = "\r\nOver time!Check(";  // the log's path follows, then ")"
// These three heads start with a space rather than a line break, so they continue the current
// line.
inline constexpr char kParamErrorHead[] = " A-Param Error!Check ";
inline constexpr char kUnknownErrorHead[] = " B-Unknown error!Check ";
inline constexpr char kOtherErrorHead[] = " C-Unknown error!Check ";

// Ctrl-C while the scanner writes its flash.
inline constexpr char kWritingFlashText[] =
    "The scanner is writing its flash and must not be stopped now: the upgrade goes on until it is done.";

// After a successful upgrade.
inline constexpr char kRestartedText[] = "\r\n\r\n==== Scanner restarted successfully ==== \r\n";
// The tab at the end separates the label from the version appended after it on the same line.
inline constexpr char kNowVersionText[] = "\r\nNow firmware version: \t";
inline constexpr char kDefaultsSetText[] =
    "\r\nTolvar defaults has successfully set and the scanner is in USB HID keyboard mode. \r\n";

// Names for assistive technology of the controls whose text does not say
// what they are (a button or a label is called by its text).
inline constexpr char kFrameName[] = "Scanner and firmware";
inline constexpr char kPortListName[] = "Scanner port";
inline constexpr char kProductListName[] = "Product";
inline constexpr char kDeviceInfoName[] = "Device information";
inline constexpr char kFileFieldName[] = "Firmware file";
inline constexpr char kBrowseName[] = "Choose the firmware file";
inline constexpr char kLogPaneName[] = "Log";
inline constexpr char kExitName[] = "Exit";
inline constexpr char kProgressBarName[] = "Progress";

// The progress bar's own line (printf formats; "·" separates its parts).
inline constexpr char kBarBlockFormat[] = "Block %d of %d";
inline constexpr char kBarPercentFormat[] = " \u00b7 %d%%";
inline constexpr char kBarLeftFormat[] = " \u00b7 %s left";
// Bare phrases with no separator or capital, so they fit both the "%s" after " · " in the bar
// formats and "The scanner is %s now" in kCloseAfterFlashFormat.
inline constexpr char kBarErasing[] = "erasing the flash";
inline constexpr char kBarProgramming[] = "writing the flash";
inline constexpr char kBarFinishing[] = "finishing the block";
// Takes three strings in order: the stage, the limit and the time left. "erasing the flash", "30
// s" and "25 s" give " · erasing the flash (limit 30 s) · up to 25 s left". The per-sign variant
// leaves out the limit and takes two strings.
inline constexpr char kBarFlashFormat[] = " \u00b7 %s (limit %s) \u00b7 up to %s left";
inline constexpr char kBarFlashPerSignFormat[] = " \u00b7 %s \u00b7 up to %s left";

// Closing while the scanner writes its flash: the window waits for it.
inline constexpr char kCloseAfterFlashFormat[] =
    "The scanner is %s now, which must not be interrupted: the window closes by itself when it has finished "
    "(in %s at most).";
// The leading space lets this be appended straight after the closing "." of the formatted close
// message.
inline constexpr char kCloseStopsTheRest[] = " The upgrade ends there: the blocks after this one are not sent.";

// Advice: one plain line beside a cryptic text, saying what happened and
// what to do.
inline constexpr char kNoPortAdvice[] =
    "No scanner in USB COM mode is plugged in: the program lists the scanner's port only while the scanner is in "
    "USB COM mode (Linux needs no driver for it). Plug the scanner in, or switch it to USB COM mode: the window "
    "waits for it and goes on by itself.";
inline constexpr char kHidModeAdvice[] =
    "The scanner is plugged in as a USB keyboard (HID mode), in which it cannot be upgraded. Switch it to USB COM "
    "mode with its setting code: the window notices the change and goes on by itself.";
inline constexpr char kDataPipeModeAdvice[] =
    "The scanner is in USB data-pipe mode, which the window does not upgrade through. Switch it to USB COM mode "
    "with its setting code: the window notices the change and goes on by itself.";
// Its one %s is a duration, placed after "up to".
inline constexpr char kProbeForFormat[] =
    "The program probes the port for the scanner's boot loader for up to %s: switch the scanner on (or plug it in) "
    "now.";
inline constexpr char kProbeUntilPipe[] =
    "The program waits until the scanner shows its USB data pipe: plug it in and switch it on now (STOP ends the "
    "wait).";
inline constexpr char kPortSilentAdvice[] =
    "The port opened, but no scanner answered on it: the scanner is switched off, or it is in a loader that "
    "waits for data after a stopped upgrade. Switch it off and on.";
inline constexpr char kPathTooLongAdvice[] =
    "The program keeps at most 255 characters of a file's path. Move the file into a folder with a shorter path "
    "(or beside the program) and choose it again; the file chosen before stays.";

// The file does not suit the scanner.
inline constexpr char kPackageForOtherFormat[] =
    "This firmware file is for the %s, but the scanner is a %s: choose the file made for the %s.";
// First %s is the product whose signature the file carries; the second and third are the scanner's
// product.
inline constexpr char kPlainSignedFormat[] =
    "This plain firmware file carries the signature of %s, not that of the %s: choose the file made for the %s.";
inline constexpr char kPlainUnsignedFormat[] =
    "This file carries no firmware signature the program knows for the %s: choose the firmware file made for it.";
// First %s is the scanner's product, the second the other product that shares the signature.
inline constexpr char kPlainWeakFormat[] =
    "This file's signature fits the %s only loosely (it is also that of %s): make sure it is the right file before "
    "you press FLASH.";
inline constexpr char kPlainNoProduct[] =
    "The scanner has not identified itself, so a plain firmware file cannot be checked against it: choose a "
    "firmware package (it names its product), or connect the scanner first.";

// How a job ended.
inline constexpr char kTimeoutFormat[] =
    "The scanner stopped answering while %s: check the cable and the scanner's power, then press FLASH again.";
inline constexpr char kUnpluggedAdvice[] =
    "The scanner was unplugged during the upgrade. Plug it in again: the window identifies it anew, and if it "
    "answers as its boot loader, FLASH finishes the upgrade.";
// Its %s is the probing time, a duration like the one in kProbeForFormat.
inline constexpr char kNoLoaderAnsweredFormat[] =
    "No boot loader answered within %s of probing: the scanner is off, unplugged or on another port. Switch it "
    "on or plug it in, then press FLASH again.";
inline constexpr char kAnsweredAsApplication[] =
    "The scanner answered as its application, not as a boot loader: it did not restart into its loader. Switch it "
    "off and on, then press FLASH again.";
inline constexpr char kParamErrorAdvice[] =
    "The scanner's loader did not take this block (an unknown loader version or block type; the upgrade log says "
    "which): choose the firmware file made for this scanner.";
inline constexpr char kUnknownErrorAdvice[] =
    "The scanner's loader refused a command or reported a failure (the upgrade log says which): press FLASH "
    "again; if it fails the same way, the file does not suit this scanner.";
inline constexpr char kStoppedInLoaderAdvice[] =
    "The scanner stays in its boot loader and may not start its old firmware any more: press FLASH to finish the "
    "upgrade.";
inline constexpr char kStoppedPowerCycleAdvice[] =
    "The scanner's loader now waits for data that will not come: switch the scanner off and on (or unplug it), "
    "then press FLASH to upgrade it again.";
inline constexpr char kNotBackAdvice[] =
    "The scanner has not come back on USB after its restart. Unplug it and plug it in again: the new firmware is "
    "in it, and the window identifies it anew.";
inline constexpr char kNoVersionAdvice[] =
    "The scanner came back after its restart but did not tell its new version. Unplug it and plug it in again to "
    "see it in the device information.";

// A scanner found in one of its loaders (an upgrade of it was interrupted).
inline constexpr char kLoaderFoundFormat[] =
    "The scanner answers as its %s, not as its application: an upgrade of it was interrupted. Press FLASH to "
    "finish it with the file for the %s.";
inline constexpr char kLoaderFoundNoFileFormat[] =
    "The scanner answers as its %s, not as its application: an upgrade of it was interrupted. Choose the firmware "
    "file for the %s to finish it.";
// Only the loader name is filled in here, since the product is unknown.
inline constexpr char kLoaderFoundNoProductFormat[] =
    "The scanner answers as its %s, not as its application, but the program does not know its product: choose "
    "its firmware package (the package names the product), then press FLASH.";
inline constexpr char kProxyLoaderRunsAdvice[] =
    "The scanner's proxy loader answers: an upgrade of it was stopped while it received data, and it now waits "
    "for data that will not come. Switch the scanner off and on (or unplug it and plug it in again); the window "
    "then finds it anew.";
// Short lower-case names that fit the "its %s" slot of the loader-found formats.
inline constexpr char kClassicRomName[] = "boot ROM";
inline constexpr char kCommandLoaderName[] = "text-command boot loader";
inline constexpr char kUsbV1LoaderName[] = "USB V1 loader";
inline constexpr char kScannerGoneAdvice[] =
    "The scanner has gone from the port (it was unplugged or changed its USB mode). Plug it in again: the window "
    "identifies it anew.";

}  // namespace tolvar
