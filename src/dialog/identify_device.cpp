#include "dialog/identify_device.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/monitor.h"
#include "job/upgrade_worker.h"
#include "platform/clock.h"
#include "platform/port_map.h"
#include "window/main_window_texts.h"

namespace tolvar {

namespace {

constexpr int kBeforeQueryMs = 100;  // between the rate search and the query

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

// Tells the readers what answered; `information` is what the device box shows.
void Identified(UpgradeJob& job, const char* reply, const char* information) {
  job.events.EmitIf([&] {
    char model[20] = {};
    RecognizeModel(model, reply);
    return ScannerIdentified{model, job.settings.hardwareName, FirmwareVersionIn(reply), SerialNumberIn(reply),
                             information};
  });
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

void SetBulkToSerial(UpgradeJob& job, int value) {
  job.bulkToSerial = value;
  job.View().CheckBulkToSerial(value != 0);
}

int IdentifyDevice(UpgradeJob& job) {
  std::lock_guard<std::mutex> lock(identificationMutex);
  MainView view = job.View();
  // A short reply's text (20 bytes at most) leaves room for the line that
  // is appended to it.
  char reply[kReplyBufferSize] = {};

  // A worker that was just stopped may still hold the port or the pipe.
  AwaitStoppedWorkers(job);
  const int usbMode = ScanUsbDevices([&](const std::string& text) { job.window->MessageBox(text); });
  const int port = job.settings.port;
  job.usbModeSeen = usbMode;
  job.portAnsweredNothing = false;
  if (UsbModeOf(usbMode) != UsbMode::NotUsb) {
    job.events.EmitIf([&] {
      return ScannerFound{port == 0 ? std::string("USB") : "COM" + std::to_string(port), DevicePathForPort(port),
                          UsbModeOf(usbMode), UsbPathForPort(port)};
    });
  }
  auto notIdentified = [&](const char* why) { job.events.EmitIf([&] { return ScannerNotIdentified{why}; }); };
  switch (usbMode) {
    case 0:
    case 3:
    case 7:
      break;
    case 1:
    case 2:
      SetLog(job, usbMode == 1 ? kDataPipeModeText : kHidModeText);
      notIdentified(usbMode == 1 ? "the scanner is in USB data-pipe mode" : "the scanner is in USB HID keyboard mode");
      // No upgrade can start in either mode; a silent run says so with the
      // code of a scanner that cannot be upgraded as it is plugged in.
      view.EnableFlash(false);
      if (job.silent) silentExitCode = ToInt(ExitCode::NoScanner);
      return 0;
    default:
      SetLog(job, kNotConnectedText);
      notIdentified("no scanner is on USB");
      EndSilentRun(job, ExitCode::NoScanner);
      return 0;
  }

  SetLog(job, kSearchingText);
  view.EnableIdentificationInputs(false);
  view.HideDeviceAndOptions();
  SetBulkToSerial(job, 0);
  job.deviceIdentified = 0;

  OpenFailure why;
  int rate = FindBaudRate(port, &why);
  if (rate < 0) {
    SetLog(job, kPortFailedText);
    ExplainInLog(job, why.explanation);
    job.portAnsweredNothing = why.problem == OpenProblem::None;
    notIdentified("the port did not open, kept sending, or nothing answered");
    if (job.silent) silentExitCode = ToInt(ExitCode::PortFailed);
  } else {
    job.settings.baudRate = rate;
    if (rate == 0) {
      SetBulkToSerial(job, 1);
      job.settings.baudRate = 115200;
    }
    SleepMs(kBeforeQueryMs);
    int n = ReadIdentification(job.settings.baudRate, port, reply);
    if (n > 20) {
      TakeModelFrom(job, reply);
      job.deviceIdentified = 1;
      view.SetDeviceInfo(reply + 10);
      ParseFirmwareVersion(reply);
      Identified(job, reply, reply + 10);
      view.EnableIdentificationInputs(true);
      return 1;
    }
    if (n >= 5) {
      TakeModelFrom(job, reply);
      std::strcat(reply, ShortReplyNumber(reply) > 15 ? kKD5342Line : kKD5310Line);
      SetLoaderFamily(job);
      if (IsClassicFamily(job.loaderFamily)) {
        job.deviceIdentified = 1;
        view.SetDeviceInfo(reply);
        Identified(job, reply, reply);
        view.EnableIdentificationInputs(true);
        return 1;
      }
    }
    notIdentified(n >= 5 ? "its short reply names a product that must answer in full" : "no usable reply");
  }

  // Not identified: fall back on the product list.
  std::vector<std::string> products = view.Products();
  int index = FindProductIndex(job.settings.hardwareName, products);
  if (index >= 0) {
    view.SelectProduct(index);
  } else {
    view.SelectProduct(0);
    std::memset(job.settings.hardwareName, 0, sizeof job.settings.hardwareName);
    RecognizeModel(job.settings.hardwareName, products.empty() ? "" : products[0].c_str());
  }
  view.EnableIdentificationInputs(true);
  return 0;
}

}  // namespace tolvar
