#pragma once
// What is attached to the chosen port: USB mode, serial rate, identification
// text, hardware name, firmware version and loader family.
#include <cstdint>
#include <string>
#include <vector>

#include "job/upgrade_job.h"

namespace tolvar {

extern const int BaudRateTable[10];
// 7E 00 00 02 33 47 89
extern const uint8_t IdentificationQuery[7];

constexpr int kReplyBufferSize = 1024;

// 1 when the device was identified, 0 otherwise. Only one identification
// runs at a time.
int IdentifyDevice(UpgradeJob& job);
int FindBaudRate(int port);
int ProbePort(int port, int rate);
// Length of the identification text placed at the start of `buffer`
// (kReplyBufferSize bytes); 0 or less without a usable reply; -1 when the port
// cannot be opened.
int ReadIdentification(int rate, int port, char* buffer);
int RecognizeModel(char* destination, const char* text);
int ParseFirmwareVersion(const char* text);
int FindProductIndex(const char* name, const std::vector<std::string>& products);
void SetLoaderFamily(UpgradeJob& job);

}  // namespace tolvar
