/*
 * Decides from the identification result and the chosen firmware file whether the file suits the
 * selected product and whether FLASH may be pressed, writing guidance lines to the log as it goes.
 * CheckReadiness runs CheckAndGuide, which reads the file, settles the product and loader family,
 * shows the connection options, judges the file and reports the verdict to event readers. State is
 * shared through the UpgradeJob: port, hardwareName, firmwareFile, trailer, blockCount,
 * fileMismatch and settingsChanged are written here and read by later steps.
 */
#include "dialog/readiness.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "dialog/identify_device.h"
#include "discovery/identification.h"
#include "discovery/port_discovery.h"
#include "job/monitor.h"
#include "job/upgrade_worker.h"
#include "package/plain_signature.h"
#include "platform/program_folder.h"
#include "window/main_window_texts.h"

namespace tolvar {

namespace {

// True for an empty prefix, since zero characters are compared.
bool BeginsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Selects product entry 0 and takes the hardware name from its text.
void FallBackToFirstProduct(UpgradeJob& job) {
  MainView view = job.View();
  view.SelectProduct(0);
  const std::vector<std::string> products = view.Products();
  // The name is zeroed first because RecognizeModel copies the model without a terminator of its
  // own. With no product entries, nothing is recognized and the name stays empty.
  std::memset(job.settings.hardwareName, 0, sizeof job.settings.hardwareName);
  RecognizeModel(job.settings.hardwareName, products.empty() ? "" : products[0].c_str());
}

void Guide(UpgradeJob& job, const char* line) { AppendLog(job, line, true); }

// Tells the readers what the check found of the chosen file.
void Checked(UpgradeJob& job, FileVerdict verdict) {
  job.events.EmitIf([&] {
    const PackageTrailer& t = job.trailer;
    FileChecked checked{verdict, job.settings.firmwareFile, IsPackage(t), {}, {}, {}, {}, job.settings.hardwareName};
    // A plain file has no trailer texts, so version, release, engine and products stay empty for
    // it.
    if (checked.package) {
      checked.version = TrailerText(t.version);
      checked.release = TrailerText(t.release);
      checked.engine = TrailerText(t.engine);
      checked.products = TrailerText(t.product);
    }
    return checked;
  });
}

}  // namespace

// Probes each listed port at 115200 in list order and keeps the first that answers '!'. If none
// answers, it goes back to the remembered port when that port is still listed, else to entry 0.
// Example: with ports 3 and 5 listed, 5 remembered and no answer, index 1 is selected and the port
// stays 5.
void ProbeListedPorts(UpgradeJob& job) {
  MainView view = job.View();
  const int remembered = job.settings.port;
  const std::vector<std::string> ports = view.Ports();
  const int count = static_cast<int>(ports.size());
  for (int i = 0; i < count; ++i) {
    job.settings.port = PortNumberFromName(ports[i]);
    if (ProbePort(job.settings.port, 115200) == 1) {
      view.SelectPort(i);
      return;
    }
  }
  // The loop left the last port tried in the settings, so the remembered one is put back.
  job.settings.port = remembered;
  for (int i = 0; i < count; ++i) {
    if (PortNumberFromName(ports[i]) == remembered) {
      view.SelectPort(i);
      return;
    }
  }
  view.SelectPort(0);
  job.settings.port = PortNumberFromName(count > 0 ? ports[0] : std::string());
}

void LoadChosenFile(UpgradeJob& job) {
  // These are reset first so that a failed read leaves no count from an earlier file.
  job.settingsChanged = 0;
  job.blockCount = 0;
  std::string path = FirmwareFilePath(job.settings.firmwareFile);
  job.packageResult = ReadFirmwarePackage(path.c_str(), &job.trailer);
  // A file that cannot be read leaves an empty trailer and an empty file name, so JudgeFile then
  // reports NoFile.
  if (job.packageResult == -1) {
    job.trailer = PackageTrailer{};
    std::memset(job.settings.firmwareFile, 0, 256);
    return;
  }
  job.View().ShowFile(job.settings.firmwareFile);
  if (!IsPackage(job.trailer)) {
    // A plain file is one block. Zeroing the second entry ends any later walk over the entries
    // after the first, and the cleared engine compares as empty text.
    job.trailer.entries[1].size = 0;
    job.blockCount = 1;
    std::memset(job.trailer.engine, 0, sizeof job.trailer.engine);
    return;
  }
  while (job.blockCount < kMaxBlocks && job.trailer.entries[job.blockCount].size != 0) ++job.blockCount;
}

void SelectSavedProduct(UpgradeJob& job) {
  MainView view = job.View();
  if (job.settings.hardwareName[0] == '\0') FallBackToFirstProduct(job);
  const size_t nameLength = std::strlen(job.settings.hardwareName);
  const std::vector<std::string> products = view.Products();
  for (int i = 0; i < static_cast<int>(products.size()); ++i) {
    // This is zeroed because RecognizeModel writes no terminator.
    char derived[20] = {};
    RecognizeModel(derived, products[static_cast<size_t>(i)].c_str());
    // Only the saved name's length is compared, so a saved "KD6452" also matches an entry whose
    // derived name is "KD6452(oCore)". The first match wins, and no match leaves the selection
    // unchanged.
    if (std::strncmp(derived, job.settings.hardwareName, nameLength) == 0) {
      view.SelectProduct(i);
      break;
    }
  }
  SetLoaderFamily(job);
}

namespace {

// The lines that say how the device is connected, and the options that
// matter for the product.
void GuideConnectionAndOptions(UpgradeJob& job, bool package) {
  MainView view = job.View();
  if (job.deviceIdentified) {
    Guide(job, kFoundText);
  } else {
    Guide(job, kNotFoundText);
    // This is skipped for port 0 and for the classic families.
    if (job.settings.port != 0 && !IsClassicFamily(job.loaderFamily)) {
      if (job.loaderFamily == LoaderFamily::UsbV1) {
        view.ShowBulkToSerial(true);
        Guide(job, kBulkToSerialLine);
      } else if (job.loaderFamily == LoaderFamily::TextCommand) {
        view.ShowBulkToSerial(false);
      }
    }
  }
  if (job.loaderFamily == LoaderFamily::TextCommand) {
    view.ShowBulkToSerial(false);
    view.ShowProgramChoice(true);
    // A package's blocks are fixed, so only a plain file asks the operator to choose a program.
    if (!package) Guide(job, kChooseProgramLine);
  } else {
    if (job.loaderFamily != LoaderFamily::UsbV1) view.ShowBulkToSerial(false);
    view.ShowProgramChoice(false);
  }
}

// The chosen file (already read) against the hardware name.
FileVerdict JudgeFile(UpgradeJob& job) {
  // A name shorter than 3 characters counts as no file. The damage check comes before any
  // comparison with the engine or the signature.
  if (std::strlen(job.settings.firmwareFile) < 3) return FileVerdict::NoFile;
  if (ChosenPackageUnfit(job)) return FileVerdict::Damaged;
  if (IsPackage(job.trailer)) {
    return BeginsWith(TrailerText(job.trailer.engine).c_str(), job.settings.hardwareName) ? FileVerdict::Suits
                                                                                           : FileVerdict::DoesNotSuit;
  }
  switch (CheckPlainFirmware(FirmwareFilePath(job.settings.firmwareFile), job.settings.hardwareName)) {
    case -1:
      return FileVerdict::DoesNotSuit;
    case 1:
      return FileVerdict::Doubtful;
    // This covers a result of 0 and any other value that is neither -1 nor 1.
    default:
      return FileVerdict::Suits;
  }
}

// Guidance lines, options and FLASH; true when FLASH may be pressed.
bool CheckAndGuide(UpgradeJob& job) {
  MainView view = job.View();
  // FLASH is disabled and the file marked unsuited up front, so every early return below leaves
  // FLASH off.
  view.EnableFlash(false);
  job.settingsChanged = 0;
  job.fileMismatch = 1;
  view.ShowDeviceInfo(job.deviceIdentified != 0);
  LoadChosenFile(job);

  // Without a hardware name, a matching entry is selected. Failing that, the first product's name
  // is taken by FallBackToFirstProduct.
  if (job.settings.hardwareName[0] == '\0') {
    int i = FindProductIndex(job.settings.hardwareName, view.Products());
    if (i >= 0) {
      view.SelectProduct(i);
    } else {
      FallBackToFirstProduct(job);
    }
  }
  SetLoaderFamily(job);

  const bool package = IsPackage(job.trailer);
  GuideConnectionAndOptions(job, package);

  const FileVerdict verdict = JudgeFile(job);
  // An engine that begins with the name clears the mark before the plain
  // file's signature is looked at (an empty name matches a plain file's
  // cleared engine).
  const std::string engine = TrailerText(job.trailer.engine);
  const bool judged = verdict != FileVerdict::NoFile && verdict != FileVerdict::Damaged;
  if (judged && BeginsWith(engine.c_str(), job.settings.hardwareName)) job.fileMismatch = 0;
  switch (verdict) {
    case FileVerdict::NoFile:
      Guide(job, kLoadFileLine);
      Checked(job, verdict);
      return false;
    case FileVerdict::Damaged:
      Guide(job, kPackageDamagedLine);
      view.ShowProgramChoice(false);
      Checked(job, verdict);
      return false;
    case FileVerdict::DoesNotSuit:
      if (package) {
        Guide(job, kPackageMismatchLine);
        view.ShowProgramChoice(false);
      } else {
        Guide(job, kPlainMismatchLine);
      }
      Checked(job, verdict);
      return false;
    case FileVerdict::Doubtful:
    case FileVerdict::Suits:
      break;
  }
  // A doubtful plain file keeps the mark and gets the warning line, yet FLASH is still enabled.
  job.fileMismatch = verdict == FileVerdict::Doubtful ? 1 : 0;
  if (job.fileMismatch) Guide(job, kPlainMismatchLine);
  if (package) view.ShowProgramChoice(false);
  Guide(job, kReadyText);
  if (!job.deviceIdentified) Guide(job, kConnectLaterText);
  view.EnableFlash(true);
  job.settingsChanged = 1;
  Checked(job, verdict);
  return true;
}

}  // namespace

bool FileAllowsUpgrade(UpgradeJob& job) {
  // This is not free of effects: the file is read afresh and shown, and a failed read empties the
  // file name.
  LoadChosenFile(job);
  const FileVerdict verdict = JudgeFile(job);
  return verdict == FileVerdict::Suits || verdict == FileVerdict::Doubtful;
}

void CheckReadiness(UpgradeJob& job) {
  const bool ready = CheckAndGuide(job);
  // After a failed check fileMismatch is still 1, so the file shows as unsuited.
  job.View().MarkFileUnsuited(job.fileMismatch != 0);
  // An unattended run presses FLASH itself; a check stops before it.
  if (ready && job.silent && !job.dryRun) PressFlash(job);
}

const std::vector<std::string>& SignatureModels() {
  static const std::vector<std::string> names = {"KD5310", "KD5342", "KD5357", "KD5368", "KD5374", "KD5389",
                                                 "KD7304", "KD6452", "KD6471", "KD6403", "KH610", "KD6452(oCore)",
                                                 "KD6415", "KD6447", "KD6426", "KH47",   "KH630"};
  return names;
}

int CheckPlainFirmware(const std::string& path, const char* hardwareName) {
  uint32_t word = 0;
  // An unreadable file counts as not fitting. Otherwise the first 32-bit word alone decides.
  if (!ReadFirstWord(path, word)) return -1;
  return PlainSignatureFit(word, hardwareName);
}

}  // namespace tolvar
