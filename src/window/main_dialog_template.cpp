/*
 * Defines the main dialog's layout once as data: size, font and each control's id, kind, text,
 * place, starting visibility and radio group. Window implementations build their controls from it,
 * so they all start from the same state.
 */
#include "window/main_dialog_template.h"

#include "window/main_window_texts.h"

namespace tolvar {

const DialogTemplate& MainDialogTemplate() {
  using K = ControlKind;
  // The lambda runs on the first call only. Every later call returns the same object, and the
  // initialisation of a function-local static is thread-safe in C++.
  static const DialogTemplate dialog = [] {
    DialogTemplate d;
    d.width = 272;
    d.height = 232;
    d.fontName = "Fixedsys";
    d.fontPoints = 9;
    // id, kind, text, x, y, width, height, visible, multi-line, read-only, group, entries, accessible name
    d.controls = {
        {std::nullopt, K::GroupBox, "", 0, 0, 272, 116, true, false, false, 0, {}, kFrameName},
        {ControlId::PortLabel, K::Label, "Comm....:", 3, 22, 43, 10, true, false, false, 0, {}, ""},
        {ControlId::PortList, K::DropDownList, "", 48, 20, 46, 93, true, false, false, 0, {}, kPortListName},
        {ControlId::BulkToSerial, K::CheckBox, "Bulk to Serial", 105, 29, 76, 8, false, false, false, 0, {}, ""},
        {ControlId::ProductLabel, K::Label, "Product:", 3, 52, 40, 9, false, false, false, 0, {}, ""},
        {ControlId::ProductList, K::DropDownList, "", 48, 50, 73, 81, false, false, false, 0, {"Tolvar Mobile Scanner"},
         kProductListName},
        {ControlId::DeviceInfoLabel, K::Label, "Device information:", 98, 6, 129, 8, true, false, false, 0, {}, ""},
        {ControlId::DeviceInfo, K::Edit, "", 96, 15, 172, 77, true, true, true, 0, {}, kDeviceInfoName},
        {ControlId::FileLabel, K::Label, "Firmware's file:", 0, 85, 86, 8, true, false, false, 0, {}, ""},
        {ControlId::FileField, K::Edit, "", 0, 96, 233, 17, true, false, true, 0, {}, kFileFieldName},
        {ControlId::Browse, K::PushButton, " >>> ", 234, 96, 32, 17, true, false, false, 0, {}, kBrowseName},
        {ControlId::LogPane, K::Edit, "", 0, 118, 197, 87, true, true, true, 0, {}, kLogPaneName},
        {ControlId::ApplicationRadio, K::RadioButton, "Application", 204, 121, 66, 8, false, false, false, 1, {}, ""},
        {ControlId::KernelRadio, K::RadioButton, "Kernel", 204, 133, 66, 14, false, false, false, 1, {}, ""},
        {ControlId::Flash, K::DefaultPushButton, "FLASH", 200, 152, 72, 28, true, false, false, 0, {}, ""},
        {ControlId::Exit, K::PushButton, "Exit(&X)", 200, 184, 72, 20, true, false, false, 0, {}, kExitName},
        {ControlId::ProgressBar, K::ProgressBar, "", 0, 208, 272, 23, true, false, false, 0, {}, kProgressBarName},
    };
    // The group box has no id, so windows built from this template leave it unaddressable. The
    // checkbox, product label and list, and both radio buttons start hidden. The two radios share
    // group 1, so checking one clears the other. The product list starts with one entry.
    return d;
  }();
  return dialog;
}

}  // namespace tolvar
