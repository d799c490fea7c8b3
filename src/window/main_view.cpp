/*
 * Gives program logic named operations on the main dialog and turns each into calls on `w_` with
 * the matching `ControlId`. It also maps incoming control ids back to `MainCommand` values. It
 * holds no state of its own: everything it returns is read back from the window at the time of the
 * call.
 */
#include "window/main_view.h"

#include "window/main_window_texts.h"

namespace tolvar {

using Id = ControlId;

// Labels, the device-info and file fields, the log pane and the progress bar all map to `None`.
MainCommand MainView::CommandOf(ControlId id) {
  switch (id) {
    case Id::Flash:
      return MainCommand::Flash;
    case Id::PortList:
      return MainCommand::PortChanged;
    case Id::Browse:
      return MainCommand::Browse;
    case Id::ProductList:
      return MainCommand::ProductChanged;
    case Id::Exit:
      return MainCommand::Exit;
    case Id::BulkToSerial:
      return MainCommand::BulkToSerial;
    case Id::ApplicationRadio:
      return MainCommand::Application;
    case Id::KernelRadio:
      return MainCommand::Kernel;
    default:
      return MainCommand::None;
  }
}

void MainView::ReplaceLog(const std::string& text) { w_.SetText(Id::LogPane, text); }

void MainView::AppendToLog(const std::string& text) {
  // The limit is checked before appending. Once the pane is over `kLogLimit`, it is emptied and
  // only the new text remains. A single append can still take it past the limit until the next
  // call.
  if (w_.TextLength(Id::LogPane) > kLogLimit) w_.SetText(Id::LogPane, "");
  w_.AppendText(Id::LogPane, text);
}

std::string MainView::LogText() { return w_.GetText(Id::LogPane); }

void MainView::ShowJobRunning(bool running) { w_.SetText(Id::Flash, running ? kStopCaption : kFlashCaption); }

void MainView::EnableFlash(bool enable) { w_.Enable(Id::Flash, enable); }

bool MainView::FlashEnabled() { return w_.IsEnabled(Id::Flash); }

void MainView::EnableExit(bool enable) { w_.Enable(Id::Exit, enable); }

void MainView::SetProgress(int percent) { w_.SetProgress(Id::ProgressBar, percent); }

void MainView::ShowProgressText(const std::string& text) { w_.SetText(Id::ProgressBar, text); }

void MainView::ShowBusy(bool busy) { w_.SetBusy(busy); }

// The product list is hidden whether inputs are being enabled or disabled. The radio buttons are
// touched only when `programChoice` is set.
void MainView::EnableJobInputs(bool enable, bool programChoice) {
  w_.Enable(Id::PortList, enable);
  w_.Enable(Id::ProductList, enable);
  w_.Show(Id::ProductList, false);
  w_.Enable(Id::Browse, enable);
  w_.Enable(Id::Exit, enable);
  if (programChoice) {
    w_.Enable(Id::ApplicationRadio, enable);
    w_.Enable(Id::KernelRadio, enable);
  }
}

void MainView::EnableIdentificationInputs(bool enable) {
  w_.Enable(Id::PortList, enable);
  if (!enable) HideProductChoice();
  // Unlike `EnableJobInputs`, this also covers Flash and the Bulk to Serial checkbox. Disabling
  // hides the product choice as well.
  for (Id id : {Id::ApplicationRadio, Id::KernelRadio, Id::Flash, Id::Exit, Id::BulkToSerial, Id::Browse}) {
    w_.Enable(id, enable);
  }
}

void MainView::HideDeviceAndOptions() {
  for (Id id : {Id::DeviceInfoLabel, Id::DeviceInfo, Id::ProductLabel, Id::ProductList, Id::BulkToSerial,
                Id::ApplicationRadio, Id::KernelRadio}) {
    w_.Show(id, false);
  }
}

void MainView::ShowDeviceInfo(bool show) {
  // The product label and list are hidden in every case, so showing device info never shows the
  // product choice with it.
  w_.Show(Id::ProductLabel, false);
  w_.Show(Id::ProductList, false);
  w_.Show(Id::DeviceInfoLabel, show);
  w_.Show(Id::DeviceInfo, show);
}

void MainView::SetDeviceInfo(const std::string& text) { w_.SetText(Id::DeviceInfo, text); }

std::string MainView::DeviceInfo() { return w_.GetText(Id::DeviceInfo); }

std::vector<std::string> MainView::Entries(ControlId list) {
  std::vector<std::string> entries;
  for (int i = 0, n = w_.ListCount(list); i < n; ++i) entries.push_back(w_.ListEntry(list, i));
  return entries;
}

std::vector<std::string> MainView::Products() { return Entries(Id::ProductList); }

void MainView::SelectProduct(int index) { w_.SelectListEntry(Id::ProductList, index); }

std::string MainView::SelectedProduct() {
  const int selected = w_.ListSelection(Id::ProductList);
  // With no selection, the first entry is returned.
  return w_.ListEntry(Id::ProductList, selected < 0 ? 0 : selected);
}

void MainView::HideProductChoice() {
  w_.Show(Id::ProductList, false);
  w_.Show(Id::ProductLabel, false);
}

void MainView::AddPort(const std::string& name) { w_.AddListEntry(Id::PortList, name); }

void MainView::SetPorts(const std::vector<std::string>& ports) {
  w_.ClearList(Id::PortList);
  for (const std::string& port : ports) w_.AddListEntry(Id::PortList, port);
}

std::vector<std::string> MainView::Ports() { return Entries(Id::PortList); }

void MainView::SelectPort(int index) { w_.SelectListEntry(Id::PortList, index); }

// With no selection, the index passed on is -1. `HeadlessWindow::ListEntry` answers that with an
// empty string.
std::string MainView::SelectedPort() { return w_.ListEntry(Id::PortList, w_.ListSelection(Id::PortList)); }

void MainView::ShowBulkToSerial(bool show) { w_.Show(Id::BulkToSerial, show); }

void MainView::CheckBulkToSerial(bool checked) { w_.SetChecked(Id::BulkToSerial, checked); }

void MainView::ShowProgramChoice(bool show) {
  w_.Show(Id::ApplicationRadio, show);
  w_.Show(Id::KernelRadio, show);
}

void MainView::CheckApplication() { w_.SetChecked(Id::ApplicationRadio, true); }

void MainView::ShowFile(const std::string& path) { w_.SetText(Id::FileField, path); }

void MainView::MarkFileUnsuited(bool unsuited) { w_.SetRedText(Id::FileField, unsuited); }

}  // namespace tolvar
