#pragma once
// The exchanges and tables that tell what is attached to a port: the probe,
// the rate search, the identification query, the model table, the firmware
// version and the loader family.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/open_failure.h"

namespace tolvar {

// Model name and firmware version the device reported last.
extern char reportedModel[100];
extern char reportedVersion[9];

extern const int BaudRateTable[10];
// 7E 00 00 02 33 47 89
extern const uint8_t IdentificationQuery[7];

constexpr int kReplyBufferSize = 1024;

// When the port (or the data pipe) cannot be opened, these return -1 and
// say why in `why`, when given.
int FindBaudRate(int port, OpenFailure* why = nullptr);
int ProbePort(int port, int rate, OpenFailure* why = nullptr);
// Length of the identification text placed at the start of `buffer`
// (kReplyBufferSize bytes); 0 or less without a usable reply; -1 when the port
// cannot be opened.
int ReadIdentification(int rate, int port, char* buffer);
int RecognizeModel(char* destination, const char* text);
int ParseFirmwareVersion(const char* text);
int FindProductIndex(const char* name, const std::vector<std::string>& products);
// Which boot loader a product has, and so which proxy loader and protocol
// an upgrade uses.
enum class LoaderFamily : int {
  ClassicKD5310 = 0,  // classic protocol, proxy loader RomSST16.bin
  ClassicKD53xx = 1,  // classic protocol, proxy loader 7312SST-D.bin
  UsbV1 = 2,          // KD6452/KD6471: USB V1, or classic on a COM port
  TextCommand = 3,    // every other product
};

// The family whose table entry the name (at most `size` characters) is a
// prefix of, TextCommand for none.
LoaderFamily LoaderFamilyOf(const char* hardwareName, size_t size);
// What an identification text says, for readers of the run: the eight
// characters after "Firmware Ver: " and the word after "Serial: "; "" when
// the text has no such mark. (ParseFirmwareVersion keeps the job's version.)
std::string FirmwareVersionIn(const char* text);
std::string SerialNumberIn(const char* text);

// The two classic families, told apart only by their proxy loader.
inline bool IsClassicFamily(LoaderFamily f) {
  return f == LoaderFamily::ClassicKD5310 || f == LoaderFamily::ClassicKD53xx;
}

}  // namespace tolvar
