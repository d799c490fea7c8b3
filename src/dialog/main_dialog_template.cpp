/*
 * Builds the main window's fixed layout once: its size, its font and a table of controls, each
 * with an id, kind, text, position, size and flags. Controls that start hidden (bulk to serial,
 * product, the two program radios) are shown later by the dialog logic.
 */
#include "dialog/main_dialog_template.h"

#include "window/window.h"

namespace tolvar {

const DialogTemplate& MainDialogTemplate() {
  using K = ControlKind;
  // The lambda runs only on the first call, and C++ initializes a function-local static once even
  // when threads race. Every caller then gets the same object by reference.
  static const DialogTemplate dialog = [] {
    DialogTemplate d;
    // These are in the same units as the controls' x, y, width and height below. So the top group
    // box and the progress bar, both 272 wide, span the whole window.
    d.width = 272;
    d.height = 232;
    d.fontName = "Fixedsys";
    d.fontPoints = 9;
    // id, kind, text, x, y, width, height, visible, multi-line, read-only, group, entries
    d.controls = {
        {-1, K::GroupBox, "", 0, 0, 272, 116, true, false, false, 0, {}},
        {kPortLabel, K::Label, "Comm....:", 3, 22, 43, 10, true, false, false, 0, {}},
        {kPortList, K::DropDownList, "", 48, 20, 46, 93, true, false, false, 0, {}},
        {kBulkToSerial, K::CheckBox, "Bulk to Serial", 105, 29, 76, 8, false, false, false, 0, {}},
        {kProductLabel, K::Label, "Product:", 3, 52, 40, 9, false, false, false, 0, {}},
        {kProductList, K::DropDownList, "", 48, 50, 73, 81, false, false, false, 0, {"Tolvar Mobile Scanner"}},
        {kDeviceInfoLabel, K::Label, "Device information:", 98, 6, 129, 8, true, false, false, 0, {}},
        {kDeviceInfo, K::Edit, "", 96, 15, 172, 77, true, true, true, 0, {}},
        {kFileLabel, K::Label, "Firmware's file:", 0, 85, 86, 8, true, false, false, 0, {}},
        {kFileField, K::Edit, "", 0, 96, 233, 17, true, false, true, 0, {}},
        {kBrowseButton, K::PushButton, " >>> ", 234, 96, 32, 17, true, false, false, 0, {}},
        {kLogPane, K::Edit, "", 0, 118, 197, 87, true, true, true, 0, {}},
        {kApplicationRadio, K::RadioButton, "Application", 204, 121, 66, 8, false, false, false, 1, {}},
        {kKernelRadio, K::RadioButton, "Kernel", 204, 133, 66, 14, false, false, false, 1, {}},
        {kFlashButton, K::DefaultPushButton, "FLASH", 200, 152, 72, 28, true, false, false, 0, {}},
        {kExitButton, K::PushButton, "Exit(&X)", 200, 184, 72, 20, true, false, false, 0, {}},
        {kProgressBar, K::ProgressBar, "", 0, 208, 272, 23, true, false, false, 0, {}},
    };
    return d;
  }();
  return dialog;
}

}  // namespace tolvar
