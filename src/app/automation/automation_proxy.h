#pragma once
// The automation object: what a bus client holds. It has no methods or
// properties; while it exists it keeps the program alive, and it is linked
// to the main dialog both ways so that neither outlives the other's pointer.
#include "dialog/dialog_automation.h"
#include "dialog/main_dialog.h"

namespace tolvar {

// The application's lock count is above 0: an automation object exists, so
// the program stays alive after its dialog has closed.
bool AutomationKeepsAlive();

class CZRVuzaradUZDlgAutoProxy final : public DialogAutomation {
 public:
  // Locks the application; with a main dialog, links it and this object
  // both ways.
  explicit CZRVuzaradUZDlgAutoProxy(CZRVuzaradUZDlg* mainDialog);
  // Clears the dialog's link to this object, then unlocks.
  ~CZRVuzaradUZDlgAutoProxy();
  CZRVuzaradUZDlgAutoProxy(const CZRVuzaradUZDlgAutoProxy&) = delete;
  CZRVuzaradUZDlgAutoProxy& operator=(const CZRVuzaradUZDlgAutoProxy&) = delete;

  void ForgetDialog() override { dialog = nullptr; }

  CZRVuzaradUZDlg* dialog = nullptr;
};

}  // namespace tolvar
