/*
 * Counts live automation objects so the program stays alive while one exists, and links each to
 * its main dialog both ways.
 */
#include "app/automation/automation_proxy.h"

#include <atomic>

namespace tolvar {
namespace {

std::atomic<int> lockCount{0};

}  // namespace

bool AutomationKeepsAlive() { return lockCount.load() > 0; }

CZRVuzaradUZDlgAutoProxy::CZRVuzaradUZDlgAutoProxy(CZRVuzaradUZDlg* mainDialog) {
  ++lockCount;
  if (mainDialog) {
    dialog = mainDialog;
    dialog->autoProxy = this;
  }
}

CZRVuzaradUZDlgAutoProxy::~CZRVuzaradUZDlgAutoProxy() {
  // Null after ForgetDialog, or when built without a dialog.
  if (dialog) dialog->autoProxy = nullptr;
  --lockCount;
}

}  // namespace tolvar
