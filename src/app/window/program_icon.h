#pragma once
// The program's icon (resource 128), drawn from its SVG.
#include <QIcon>
#include <QPixmap>

namespace tolvar {

QIcon ProgramIcon();
QPixmap ProgramIconPixmap(int size);

}  // namespace tolvar
