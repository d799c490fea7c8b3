#pragma once
// The main dialog's resource: its controls, texts and places. The headless
// window and the window on a display are both built from it.
#include "window/dialog_template.h"

namespace tolvar {

const DialogTemplate& MainDialogTemplate();

}  // namespace tolvar
