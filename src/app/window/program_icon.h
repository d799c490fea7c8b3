#pragma once
// The program's icon (resource 128), drawn from its SVG, and its identity on
// the desktop.
#include <QIcon>
#include <QPixmap>

namespace tolvar {

QIcon ProgramIcon();
QPixmap ProgramIconPixmap(int size);

// The desktop entry's id (its file name without ".desktop"), also the icon's
// name: docks and task bars find the entry, and so the icon, by it.
constexpr const char* kDesktopEntryId = "com.tolvar.ScannerUpgrade";
// Tells the desktop which entry the program's windows belong to; before the
// first window is made.
void SetDesktopIdentity();

}  // namespace tolvar
