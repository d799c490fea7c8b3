#pragma once
// The About box (dialog 100): the program's icon, name and version.
#include <QDialog>

namespace tolvar {

constexpr const char* kAboutCaption = "About Tolvar Mobile Scanner Firmware Upgrade Utility";
constexpr const char* kAboutText = "Tolvar Mobile Scanner Firmware Upgrade Utility 3.1";
constexpr const char* kAboutOk = "确定";

class CAboutDlg final : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace tolvar
