#pragma once
// What the program remembers from one run to the next (and the port in use).

namespace tolvar {

struct SettingsRecord {
  int port;                // 0 = USB data pipe; not stored
  int baudRate;            // "Baudrate"
  char hardwareName[100];  // "HARDNAME", NUL-terminated
  int mirror;              // "Mirror", read and written back unchanged
  char firmwareFile[1024]; // "FILE", NUL-terminated
};

}  // namespace tolvar
