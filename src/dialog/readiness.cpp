#include "dialog/readiness.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "dialog/control_groups.h"
#include "dialog/identify_device.h"
#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/controls.h"
#include "job/monitor.h"
#include "job/upgrade_worker.h"
#include "platform/byte_order.h"
#include "platform/program_folder.h"
#include "window/window.h"

namespace tolvar {

namespace {

constexpr const char* kFound = "connected with device.\r\n";
constexpr const char* kNotFound =
    "Fail connected with device!Check interface(COM# or USB),first!\r\n\r\nAnd check as below(@ front):\r\n";
constexpr const char* kBulkToSerialLine = "@ Check:\"Bulk to serial\"?(if device plug in USB)\r\n";
constexpr const char* kChooseProgram = "@ Select:<<Application>>* or <<Kernel>>?\r\n";
constexpr const char* kLoadFile = "@ >>>: Load firmware file!\r\n";
constexpr const char* kPackageMismatch = "@ Check the file of firmware and hardname matching!\r\n";
constexpr const char* kPlainMismatch = "@ Check between firmware'file and hardname!\r\n";
constexpr const char* kReady = "\r\n Click the <<FLASH>> button to start the upgrade process.\r\n";
constexpr const char* kConnectLater = "\r\n   When show 'Probing...',connected with PC!";

bool BeginsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::vector<std::string> ProductEntries(Window& w) {
  std::vector<std::string> entries;
  for (int i = 0; i < w.ListCount(ControlId::ProductList); ++i) entries.push_back(w.ListEntry(ControlId::ProductList, i));
  return entries;
}

// Selects product entry 0 and takes the hardware name from its text.
void FallBackToFirstProduct(UpgradeJob& job) {
  Window& w = *job.window;
  w.SelectListEntry(ControlId::ProductList, 0);
  std::memset(job.settings.hardwareName, 0, sizeof job.settings.hardwareName);
  RecognizeModel(job.settings.hardwareName, w.ListEntry(ControlId::ProductList, 0).c_str());
}

void Guide(UpgradeJob& job, const char* line) { AppendLog(job, line, true); }

}  // namespace

void ProbeListedPorts(UpgradeJob& job) {
  Window& w = *job.window;
  const int remembered = job.settings.port;
  const int count = w.ListCount(ControlId::PortList);
  for (int i = 0; i < count; ++i) {
    job.settings.port = PortNumberFromName(w.ListEntry(ControlId::PortList, i));
    if (ProbePort(job.settings.port, 115200) == 1) {
      w.SelectListEntry(ControlId::PortList, i);
      return;
    }
  }
  job.settings.port = remembered;
  for (int i = 0; i < count; ++i) {
    if (PortNumberFromName(w.ListEntry(ControlId::PortList, i)) == remembered) {
      w.SelectListEntry(ControlId::PortList, i);
      return;
    }
  }
  w.SelectListEntry(ControlId::PortList, 0);
  job.settings.port = PortNumberFromName(w.ListEntry(ControlId::PortList, 0));
}

void LoadChosenFile(UpgradeJob& job) {
  job.settingsChanged = 0;
  job.blockCount = 0;
  std::string path = FirmwareFilePath(job.settings.firmwareFile);
  job.packageResult = ReadFirmwarePackage(path.c_str(), &job.trailer);
  if (job.packageResult == -1) {
    job.trailer = PackageTrailer{};
    std::memset(job.settings.firmwareFile, 0, 256);
    return;
  }
  job.window->SetText(ControlId::FileField, job.settings.firmwareFile);
  if (!IsPackage(job.trailer)) {
    job.trailer.entries[1].size = 0;
    job.blockCount = 1;
    std::memset(job.trailer.engine, 0, sizeof job.trailer.engine);
    return;
  }
  while (job.blockCount < 4 && job.trailer.entries[job.blockCount].size != 0) ++job.blockCount;
}

void SelectSavedProduct(UpgradeJob& job) {
  Window& w = *job.window;
  if (job.settings.hardwareName[0] == '\0') FallBackToFirstProduct(job);
  const size_t nameLength = std::strlen(job.settings.hardwareName);
  for (int i = 0; i < w.ListCount(ControlId::ProductList); ++i) {
    char derived[20] = {};
    RecognizeModel(derived, w.ListEntry(ControlId::ProductList, i).c_str());
    if (std::strncmp(derived, job.settings.hardwareName, nameLength) == 0) {
      w.SelectListEntry(ControlId::ProductList, i);
      break;
    }
  }
  SetLoaderFamily(job);
}

namespace {

// Guidance lines, options and FLASH; true when FLASH may be pressed.
bool CheckAndGuide(UpgradeJob& job) {
  Window& w = *job.window;
  w.Enable(ControlId::Flash, false);
  job.settingsChanged = 0;
  job.fileMismatch = 1;
  ShowDeviceInfo(job, job.deviceIdentified != 0);
  LoadChosenFile(job);

  if (job.settings.hardwareName[0] == '\0') {
    int i = FindProductIndex(job.settings.hardwareName, ProductEntries(w));
    if (i >= 0) {
      w.SelectListEntry(ControlId::ProductList, i);
    } else {
      FallBackToFirstProduct(job);
    }
  }
  SetLoaderFamily(job);

  // How the device is connected.
  if (job.deviceIdentified) {
    Guide(job, kFound);
  } else {
    Guide(job, kNotFound);
    if (job.settings.port != 0 && !IsClassicFamily(job.loaderFamily)) {
      if (job.loaderFamily == LoaderFamily::UsbV1) {
        w.Show(ControlId::BulkToSerial, true);
        Guide(job, kBulkToSerialLine);
      } else if (job.loaderFamily == LoaderFamily::TextCommand) {
        w.Show(ControlId::BulkToSerial, false);
      }
    }
  }

  // The options that matter for the product.
  const bool package = IsPackage(job.trailer);
  if (job.loaderFamily == LoaderFamily::TextCommand) {
    w.Show(ControlId::BulkToSerial, false);
    w.Show(ControlId::ApplicationRadio, true);
    w.Show(ControlId::KernelRadio, true);
    if (!package) Guide(job, kChooseProgram);
  } else {
    if (job.loaderFamily != LoaderFamily::UsbV1) w.Show(ControlId::BulkToSerial, false);
    w.Show(ControlId::ApplicationRadio, false);
    w.Show(ControlId::KernelRadio, false);
  }

  if (std::strlen(job.settings.firmwareFile) < 3) {
    Guide(job, kLoadFile);
    return false;
  }
  if (ChosenPackageUnfit(job)) {
    Guide(job, kPackageDamagedLine);
    w.Show(ControlId::ApplicationRadio, false);
    w.Show(ControlId::KernelRadio, false);
    return false;
  }

  char engine[sizeof job.trailer.engine + 1] = {};
  std::memcpy(engine, job.trailer.engine, sizeof job.trailer.engine);
  if (BeginsWith(engine, job.settings.hardwareName)) {
    job.fileMismatch = 0;
  } else if (package) {
    Guide(job, kPackageMismatch);
    w.Show(ControlId::ApplicationRadio, false);
    w.Show(ControlId::KernelRadio, false);
    return false;
  }
  if (!package) {
    int r = CheckPlainFirmware(FirmwareFilePath(job.settings.firmwareFile), job.settings.hardwareName);
    if (r == -1) {
      Guide(job, kPlainMismatch);
      return false;
    }
    job.fileMismatch = r == 1 ? 1 : 0;
  }
  if (job.fileMismatch) Guide(job, kPlainMismatch);
  if (package) {
    w.Show(ControlId::ApplicationRadio, false);
    w.Show(ControlId::KernelRadio, false);
  }
  Guide(job, kReady);
  if (!job.deviceIdentified) Guide(job, kConnectLater);
  w.Enable(ControlId::Flash, true);
  job.settingsChanged = 1;
  return true;
}

}  // namespace

void CheckReadiness(UpgradeJob& job) {
  const bool ready = CheckAndGuide(job);
  job.window->SetRedText(ControlId::FileField, job.fileMismatch != 0);
  if (ready && job.silent) PressFlash(job);  // an unattended run presses FLASH itself
}

int CheckPlainFirmware(const std::string& path, const char* hardwareName) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return -1;
  uint8_t bytes[4] = {};
  size_t got = std::fread(bytes, 1, sizeof bytes, file);
  std::fclose(file);
  (void)got;  // a shorter file leaves the missing bytes zero
  const uint32_t word = LittleEndian32(bytes);
  constexpr uint32_t kKxec = 0x4345584B;  // "KXEC" in file order

  auto named = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (BeginsWith(hardwareName, n)) return true;
    }
    return false;
  };
  auto oneOf = [&](std::initializer_list<uint32_t> words) {
    for (uint32_t v : words) {
      if (v == word) return true;
    }
    return false;
  };

  int score = 0;
  if (named({"KD5310"}) && oneOf({0xEA000041, 0xEA000027, 0xEA000016})) score = 1;
  if (named({"KD5342"}) && oneOf({0xEA00002A, 0xEA000029, 0xEA000016})) ++score;
  if (named({"KD5357", "KD5374", "KD5389"}) && oneOf({0xEA000029, 0xEA000016})) ++score;
  if (named({"KD5368"}) && oneOf({0xEA00002D, 0xEA000016})) ++score;
  if (named({"KD7304"}) && oneOf({0xFF800060})) return 0;
  if (named({"KD6452", "KD6471"}) && oneOf({0x00088B1F})) return 0;
  if (named({"KD6403", "KH610", "KD6452(oCore)", "KD6415", "KD6447", "KD6426", "KH47"}) &&
      oneOf({kKxec, 0xEA000019, 0xEA000041})) {
    ++score;
  }
  if (named({"KH630"}) && oneOf({kKxec})) score += 2;
  if (named({"KH630"}) && oneOf({0x00030101})) ++score;
  return score >= 2 ? 1 : (score == 1 ? 0 : -1);
}

}  // namespace tolvar
