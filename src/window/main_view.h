#pragma once
// The main dialog as the program logic sees it, in its own words: the log
// pane, FLASH, the inputs a job or an identification locks, the device
// information, the port and product lists, the options and the file field.
// Besides the window implementations and the dialog's template, this is the
// only code that knows the dialog's control ids. A view holds no state of its
// own: make one over the window wherever it is needed.
#include <string>
#include <vector>

#include "window/window.h"

namespace tolvar {

// What an operator's click or selection asks for.
enum class MainCommand {
  None,
  Flash,  // FLASH, or STOP while a job runs
  PortChanged,
  Browse,
  ProductChanged,
  Exit,
  BulkToSerial,
  Application,
  Kernel,
};

class MainView {
 public:
  // The log pane holds at most this many characters before an append empties it.
  static constexpr int kLogLimit = 20480;

  explicit MainView(Window& window) : w_(window) {}

  static MainCommand CommandOf(ControlId id);

  // The log pane.
  void ReplaceLog(const std::string& text);
  void AppendToLog(const std::string& text);
  std::string LogText();

  // FLASH reads STOP while a job runs, and stops it then.
  void ShowJobRunning(bool running);
  void EnableFlash(bool enable);
  bool FlashEnabled();
  void EnableExit(bool enable);
  void SetProgress(int percent);
  // The bar's own line: the block, the percentage and the time left, or what
  // the scanner does while it writes its flash ("" for none).
  void ShowProgressText(const std::string& text);
  // Busy while the scanner writes its flash.
  void ShowBusy(bool busy);

  // Around a job: the port and product lists (the product list hidden), " >>> "
  // and Exit, and the program choice when the product has one.
  void EnableJobInputs(bool enable, bool programChoice);
  // While identification talks to the device: the inputs and FLASH; the
  // product choice is hidden while they are locked.
  void EnableIdentificationInputs(bool enable);
  // Hides the device information, the product choice and the options.
  void HideDeviceAndOptions();
  // The device information (and not the product choice), or neither.
  void ShowDeviceInfo(bool show);
  void SetDeviceInfo(const std::string& text);
  std::string DeviceInfo();

  // The product list (shown only when no device could be identified).
  std::vector<std::string> Products();
  void SelectProduct(int index);
  // The selected entry's text, or the first entry's when none is selected.
  std::string SelectedProduct();
  void HideProductChoice();

  // The port list.
  void AddPort(const std::string& name);
  // The port list holds exactly `ports`; nothing is selected.
  void SetPorts(const std::vector<std::string>& ports);
  std::vector<std::string> Ports();
  void SelectPort(int index);
  std::string SelectedPort();  // "" when none is selected

  // Options.
  void ShowBulkToSerial(bool show);
  void CheckBulkToSerial(bool checked);
  void ShowProgramChoice(bool show);
  void CheckApplication();

  // The firmware file field; red while the file does not suit the device.
  void ShowFile(const std::string& path);
  void MarkFileUnsuited(bool unsuited);

  Window& window() { return w_; }

 private:
  std::vector<std::string> Entries(ControlId list);

  Window& w_;
};

}  // namespace tolvar
