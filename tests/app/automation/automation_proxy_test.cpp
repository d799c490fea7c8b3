// The automation object and the main dialog point at each other; whichever
// goes first clears the other's pointer. The object holds the application's
// lock for its lifetime.
#include <gtest/gtest.h>

#include <memory>

#include "app/automation/automation_proxy.h"
#include "dialog/main_dialog.h"
#include "window/main_dialog_template.h"
#include "window/headless_window.h"

namespace tolvar {
namespace {

class AutomationProxy : public ::testing::Test {
 protected:
  HeadlessWindow window{MainDialogTemplate()};
  std::unique_ptr<CZRVuzaradUZDlg> dialog = std::make_unique<CZRVuzaradUZDlg>(window);
};

TEST_F(AutomationProxy, ObjectGoesFirst) {
  ASSERT_FALSE(AutomationKeepsAlive());
  {
    CZRVuzaradUZDlgAutoProxy proxy(dialog.get());
    EXPECT_EQ(proxy.dialog, dialog.get());
    EXPECT_EQ(dialog->autoProxy, &proxy);
    EXPECT_TRUE(AutomationKeepsAlive());
  }
  EXPECT_EQ(dialog->autoProxy, nullptr);
  EXPECT_FALSE(AutomationKeepsAlive());
}

TEST_F(AutomationProxy, DialogGoesFirst) {
  auto proxy = std::make_unique<CZRVuzaradUZDlgAutoProxy>(dialog.get());
  dialog.reset();
  EXPECT_EQ(proxy->dialog, nullptr);
  EXPECT_TRUE(AutomationKeepsAlive());  // a client still holds it
  proxy.reset();  // must not touch the destroyed dialog
  EXPECT_FALSE(AutomationKeepsAlive());
}

TEST_F(AutomationProxy, ObjectWithoutMainWindowStillLocks) {
  auto first = std::make_unique<CZRVuzaradUZDlgAutoProxy>(nullptr);
  EXPECT_EQ(first->dialog, nullptr);
  EXPECT_EQ(dialog->autoProxy, nullptr);
  {
    CZRVuzaradUZDlgAutoProxy second(nullptr);
  }
  EXPECT_TRUE(AutomationKeepsAlive());  // a count, not a flag
  first.reset();
  EXPECT_FALSE(AutomationKeepsAlive());
}

}  // namespace
}  // namespace tolvar
