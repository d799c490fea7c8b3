#include "dialog/identify_device.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dialog/control_groups.h"
#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/monitor.h"
#include "job/upgrade_worker.h"
#include "platform/clock.h"
#include "window/window.h"

namespace tolvar {

namespace {

// Identification changes the dialog's fields and uses the one data pipe of
// the process: a second run waits for the first.
std::mutex identificationMutex;

void SetLog(UpgradeJob& job, const std::string& text) { AppendLog(job, text, false); }

void CopyName(char* to, size_t size, const char* from, size_t fromSize) {
  size_t n = strnlen(from, std::min(size - 1, fromSize));
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// Clears the hardware name and sets it from `text`; a model found with room
// to spare also becomes the reported model.
void TakeModelFrom(UpgradeJob& job, const char* text) {
  constexpr size_t kSize = sizeof job.settings.hardwareName;
  std::memset(job.settings.hardwareName, 0, kSize);
  if (RecognizeModel(job.settings.hardwareName, text) == 1) {
    CopyName(reportedModel, sizeof reportedModel, job.settings.hardwareName, kSize);
  }
}

// The short reply's number at text positions 9 to 11.
int ShortReplyNumber(const char* text) {
  int number = 0;
  for (int i = 9; i <= 11 && text[i] >= '0' && text[i] <= '9'; ++i) number = number * 10 + (text[i] - '0');
  return number;
}

}  // namespace

void SetLoaderFamily(UpgradeJob& job) {
  job.loaderFamily = LoaderFamilyOf(job.settings.hardwareName, sizeof job.settings.hardwareName);
}

int IdentifyDevice(UpgradeJob& job) {
  std::lock_guard<std::mutex> lock(identificationMutex);
  Window& window = *job.window;
  // A short reply's text (20 bytes at most) leaves room for the line that
  // step 8 appends.
  char reply[kReplyBufferSize] = {};

  // A worker that was just stopped may still hold the port or the pipe.
  AwaitStoppedWorkers(job);
  int usbMode = ScanUsbDevices([&](const std::string& text) { window.MessageBox(text); });
  switch (usbMode) {
    case 0:
    case 3:
    case 7:
      break;
    case 1:
      SetLog(job,
             "Scanner is in USB Datapipe mode, please change the scanner into USB COM mode in order to perform the "
             "firmware update and then select the COM port for the scanner.\r\n");
      return 0;
    case 2:
      SetLog(job,
             "Scanner is in USB HID keyboard mode, please change the scanner into USB COM mode in order to perform "
             "the firmware update and then select the COM port for the scanner.\r\n");
      return 0;
    default:
      SetLog(job, "Scanner is not connected.\r\n");
      EndSilentRun(job, ExitCode::NoScanner);
      return 0;
  }

  SetLog(job, "\r\n\r\nSearching for device.....");
  EnableDialogControls(job, false);
  for (ControlId id : {ControlId::DeviceInfoLabel, ControlId::DeviceInfo, ControlId::ProductLabel, ControlId::ProductList, ControlId::BulkToSerial, ControlId::ApplicationRadio,
                 ControlId::KernelRadio}) {
    window.Show(id, false);
  }
  SetBulkToSerial(job, 0);
  job.deviceIdentified = 0;

  int port = job.settings.port;
  OpenFailure why;
  int rate = FindBaudRate(port, &why);
  if (rate < 0) {
    SetLog(job, "Can not open the com port.\r\n");
    ExplainInLog(job, why.explanation);
    if (job.silent) silentExitCode = 102;
  } else {
    job.settings.baudRate = rate;
    if (rate == 0) {
      SetBulkToSerial(job, 1);
      job.settings.baudRate = 115200;
    }
    SleepMs(100);
    int n = ReadIdentification(job.settings.baudRate, port, reply);
    if (n > 20) {
      TakeModelFrom(job, reply);
      job.deviceIdentified = 1;
      window.SetText(ControlId::DeviceInfo, reply + 10);
      ParseFirmwareVersion(reply);
      EnableDialogControls(job, true);
      return 1;
    }
    if (n >= 5) {
      TakeModelFrom(job, reply);
      const char* line = ShortReplyNumber(reply) > 15 ? "\r\nHareware KD5342:KB5342+KC9013"
                                                      : "\r\nHareware KD5310:KB5310+KC9013";
      std::strcat(reply, line);
      SetLoaderFamily(job);
      if (IsClassicFamily(job.loaderFamily)) {
        job.deviceIdentified = 1;
        window.SetText(ControlId::DeviceInfo, reply);
        EnableDialogControls(job, true);
        return 1;
      }
    }
  }

  // Not identified: fall back on the product list.
  std::vector<std::string> products;
  int count = window.ListCount(ControlId::ProductList);
  for (int i = 0; i < count; ++i) products.push_back(window.ListEntry(ControlId::ProductList, i));
  int index = FindProductIndex(job.settings.hardwareName, products);
  if (index >= 0) {
    window.SelectListEntry(ControlId::ProductList, index);
  } else {
    window.SelectListEntry(ControlId::ProductList, 0);
    std::memset(job.settings.hardwareName, 0, sizeof job.settings.hardwareName);
    RecognizeModel(job.settings.hardwareName, products.empty() ? "" : products[0].c_str());
  }
  EnableDialogControls(job, true);
  return 0;
}

}  // namespace tolvar
