#include "dialog/loader_recovery.h"

#include <cstdio>
#include <cstring>

#include "dialog/identify_device.h"
#include "dialog/readiness.h"
#include "discovery/identification.h"
#include "job/advice.h"
#include "job/monitor.h"
#include "job/text_format.h"
#include "window/main_window_texts.h"

namespace tolvar {

namespace {

void SetHardwareName(UpgradeJob& job, const std::string& name) {
  std::memset(job.settings.hardwareName, 0, sizeof job.settings.hardwareName);
  name.copy(job.settings.hardwareName, sizeof job.settings.hardwareName - 1);
  SetLoaderFamily(job);
}

const char* LoaderName(LoaderKind kind) {
  switch (kind) {
    case LoaderKind::TextCommand:
      return kCommandLoaderName;
    case LoaderKind::UsbV1:
      return kUsbV1LoaderName;
    default:
      return kClassicRomName;
  }
}

// The loader that answered is the one the product's upgrade speaks to.
bool LoaderFitsProduct(const UpgradeJob& job, LoaderKind kind) {
  switch (kind) {
    case LoaderKind::TextCommand:
      return job.loaderFamily == LoaderFamily::TextCommand;
    case LoaderKind::UsbV1:
      return job.loaderFamily == LoaderFamily::UsbV1;
    case LoaderKind::BootRom:
      return UsesClassicProtocol(job);
    case LoaderKind::ProxyLoader:
    case LoaderKind::None:
      break;
  }
  return false;
}

}  // namespace

void AfterUnidentified(UpgradeJob& job, const std::string& savedHardwareName) {
  MainView view = job.View();
  job.loaderFound = LoaderKind::None;
  // A scanner in a USB mode that cannot be upgraded answers no probe.
  const UsbMode mode = UsbModeOf(job.usbModeSeen);
  if (view.Ports().empty() || mode == UsbMode::DataPipe || mode == UsbMode::HidKeyboard) {
    view.EnableFlash(false);
    return;
  }
  // Identification fell back on the product list, whose entry names no
  // product: the saved one is the scanner's.
  if (!savedHardwareName.empty()) SetHardwareName(job, savedHardwareName);

  const LoaderFound found = FindLoader(job.settings.port);
  if (found.kind == LoaderKind::None) {
    view.EnableFlash(FileAllowsUpgrade(job));
    if (job.portAnsweredNothing) Advise(job, kPortSilentAdvice);
    return;
  }
  job.loaderFound = found.kind;
  if (found.kind == LoaderKind::ProxyLoader) {
    // Stopped once its data had begun: only a power cycle brings it back.
    view.EnableFlash(false);
    Advise(job, kProxyLoaderRunsAdvice);
    return;
  }
  // Without a saved product, the chosen package names it.
  LoadChosenFile(job);
  if (job.settings.hardwareName[0] == '\0' && IsPackage(job.trailer)) {
    char name[sizeof job.settings.hardwareName] = {};
    RecognizeModel(name, TrailerText(job.trailer.engine).c_str());
    SetHardwareName(job, name);
  }
  // The USB V1 loader runs on the USB link the scanner gave its port.
  if (found.kind == LoaderKind::UsbV1 && job.settings.port != 0) SetBulkToSerial(job, 1);
  const std::string product = job.settings.hardwareName;
  const char* loader = LoaderName(found.kind);
  if (product.empty() || !LoaderFitsProduct(job, found.kind)) {
    view.EnableFlash(false);
    Advise(job, TextFormat(kLoaderFoundNoProductFormat, loader));
    return;
  }
  CheckReadiness(job);
  Advise(job, TextFormat(view.FlashEnabled() ? kLoaderFoundFormat : kLoaderFoundNoFileFormat, loader, product.c_str()));
}

}  // namespace tolvar
