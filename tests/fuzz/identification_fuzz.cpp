// Fuzzes identification: the device's reply to the identification query
// (its bytes and when they arrive, see fuzz_device.h) through
// ReadIdentification on the virtual clock, then the model table, the
// firmware version, the product list and the loader family on its text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "discovery/identification.h"
#include "fuzz_device.h"

namespace {

using tolvar::fuzz::Check;

// The table's names are at most 13 characters; the rest of the destination
// must stay as the caller left it.
void CheckModel(const char* text) {
  char name[100];
  std::memset(name, 0x5A, sizeof name);
  name[sizeof name - 1] = '\0';
  int result = tolvar::RecognizeModel(name, text);
  Check(result == 0 || result == 1);
  for (size_t i = 13; i < sizeof name - 1; ++i) Check(name[i] == 0x5A);

  std::memset(name, 0, sizeof name);
  tolvar::RecognizeModel(name, text);
  int family = static_cast<int>(tolvar::LoaderFamilyOf(name, sizeof name));
  Check(family >= 0 && family <= 3);

  // Product entries of any length, the model's own name among them.
  std::vector<std::string> products = {"Tolvar Mobile Scanner", name, text, std::string(text).substr(0, 7)};
  int index = tolvar::FindProductIndex(name, products);
  Check(index >= -1 && index < static_cast<int>(products.size()));
  Check(tolvar::FindProductIndex(text, products) < static_cast<int>(products.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int port = (data[0] & 1) ? 0 : 3;
  tolvar::fuzz::DeviceScope scope;
  tolvar::fuzz::ScriptedDevice device(data + 1, size - 1);
  scope.Attach(device);

  // Exactly the buffer the callers promise, so that any write past it shows.
  auto buffer = std::make_unique<char[]>(tolvar::kReplyBufferSize);
  std::memset(buffer.get(), 0, tolvar::kReplyBufferSize);
  int length = tolvar::ReadIdentification(115200, port, buffer.get());
  Check(length < tolvar::kReplyBufferSize - 5);
  if (length > 0) {
    Check(buffer[length] == '\0');
  } else {
    Check(buffer[0] == '\0');
  }
  // Text without a NUL of its own would run off the buffer; the text itself
  // may hold NULs from the device.
  const char* text = buffer.get();
  CheckModel(text);

  std::memcpy(tolvar::reportedVersion, "3.06.044", 9);
  Check(tolvar::ParseFirmwareVersion(text) == 1);
  Check(tolvar::reportedVersion[8] == '\0');

  // The tables also on the raw input as one text.
  std::string raw(reinterpret_cast<const char*>(data), size);
  CheckModel(raw.c_str());
  tolvar::ParseFirmwareVersion(raw.c_str());
  Check(tolvar::reportedVersion[8] == '\0');
  return 0;
}
