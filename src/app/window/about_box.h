#pragma once
// The About box (dialog 100): the program's icon, name and version.
#include <QDialog>

namespace tolvar {

constexpr const char* kAboutCaption = "About Tolvar Mobile Scanner Firmware Upgrade Utility";
constexpr const char* kAboutText = "Tolvar Mobile Scanner Firmware Upgrade Utility 3.1";
// The program's own version, which the window's caption names ("v3.3"),
// beside the utility's.
constexpr const char* kAboutProgramVersion = "(program v3.3)";
constexpr const char* kAboutOk = "确定";

class CAboutDlg final : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace tolvar
