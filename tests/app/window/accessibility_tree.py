"""The window of the running program as AT-SPI shows it: every control is
named, the program's choices are radio buttons, and the names the operator
relies on are there. Prints the tree; exits 1 on a fault."""
import sys
import time

import pyatspi

ROLES_NEEDING_NAMES = {
    "push button", "check box", "radio button", "combo box", "text", "progress bar", "label", "panel",
}
EXPECTED = {
    ("push button", "FLASH"), ("push button", "Exit"), ("push button", "Choose the firmware file"),
    ("combo box", "Scanner port"), ("text", "Firmware file"), ("text", "Log"),
    ("text", "Device information"), ("progress bar", "Progress"),
    ("radio button", "Application"), ("radio button", "Kernel"),
}


def find_window(caption, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is None or app.name != "ZRVuzaradUZ":
                continue
            for window in app:
                if window is not None and window.name == caption:
                    return window
        time.sleep(0.2)
    return None


def main():
    window = find_window("Tolvar Mobile Scanner v3.3")
    if window is None:
        print("FAIL: no window \"Tolvar Mobile Scanner v3.3\" of ZRVuzaradUZ on the accessibility bus")
        return 1
    seen = set()
    faults = []
    for control in window:
        if control is None:
            continue
        role, name = control.getRoleName(), control.name
        print(f"{role:14} {name!r}")
        seen.add((role, name))
        if role in ROLES_NEEDING_NAMES and not name.strip():
            faults.append(f"a {role} without a name")
    for role, name in sorted(EXPECTED - seen):
        faults.append(f"no {role} named {name!r}")
    for fault in faults:
        print("FAIL:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
