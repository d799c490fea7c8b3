#pragma once
// A USB device on umockdev's testbed for libusb: descriptors and ids in the
// mocked sysfs, and a /dev/bus/usb node whose usbfs ioctls (claim, URB
// submit, reap, discard) are answered here. The bulk pipe carries the bytes of
// a VirtualScanner (Link::Pipe) or bytes the test sends. Runs only under
// umockdev-wrapper.
#include <umockdev.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/virtual_scanner.h"

namespace tolvar::test {

using Bytes = std::vector<uint8_t>;

struct UsbEndpoint {
  uint8_t address;     // 0x8n: IN
  uint8_t attributes;  // 2 bulk, 3 interrupt
  uint16_t maxPacket;
};

struct UsbShape {
  uint16_t vendor = 0x5a7e;
  uint16_t product = 0x4e12;
  // Endpoints of each interface (interface numbers 0, 1, ...).
  std::vector<std::vector<UsbEndpoint>> interfaces = {{{0x81, 2, 512}, {0x02, 2, 512}}};
  // The endpoints the device's pipe uses; URBs on others stall.
  uint8_t pipeIn = 0x81;
  uint8_t pipeOut = 0x02;
  // A reply that ends on a full packet is followed by a zero-length packet;
  // without it the host's transfer only ends at its time limit.
  bool zeroLengthPacket = true;
  // The errno that claiming an interface fails with (EBUSY: another program
  // holds it); 0 lets every claim through.
  int claimError = 0;
  // The bus address it takes when first plugged in; it sits at USB port
  // path 1-<address>.
  int firstAddress = 2;
};

// One finished URB as the host reaped it.
struct UsbTransfer {
  uint8_t endpoint;
  int requested;
  int actual;
  int status;  // 0 or a negative errno
};

class EmulatedUsbDevice {
 public:
  // `model` (may be null) answers the pipe; while it is gone or out of the
  // data-pipe mode the device is off the bus, and it comes back (at a new
  // address) when the model shows the mode again.
  EmulatedUsbDevice(UMockdevTestbed* bed, UsbShape shape, sim::VirtualScanner* model = nullptr);
  ~EmulatedUsbDevice();
  EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
  EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

  // Connects the device at the next free address.
  void Plug();
  // The device drops off the bus now: URBs in flight end with `urbStatus`,
  // every other ioctl fails with ENODEV. Its sysfs entry and the udev event
  // follow at the next Settle, as the hub and udev lag behind.
  void Unplug(int urbStatus = -ESHUTDOWN);
  // The `count`-th URB submitted from now on (1: the next one) on `endpoint`
  // is taken and the device drops off while it is in flight.
  void UnplugAtSubmit(uint8_t endpoint, int count, int urbStatus);
  // Test thread: brings sysfs and udev in line with the device (unplug and
  // replug); call it between the host's steps.
  void Settle();

  // Device to host: `bytes` as the device firmware writes them, in packets
  // of the endpoint's size (with a zero-length packet after a full last one
  // when the shape says so).
  void Send(const Bytes& bytes);
  // One packet exactly as given; empty is a zero-length packet.
  void SendPacket(const Bytes& packet);

  bool Plugged() const;
  std::vector<Bytes> OutTransfers() const;  // bytes of each OUT URB the device took
  std::vector<UsbTransfer> Transfers() const;
  int SubmitsWhileGone() const;  // URB submits that reached the device after it dropped off
  std::vector<unsigned> Claimed() const;   // interfaces claimed, in order
  std::vector<unsigned long> UnknownRequests() const;

 private:
  struct Urb {
    UMockdevIoctlData* data;  // struct usbdevfs_urb, its buffer resolved
    std::string node;         // device node the URB was submitted on
    int filled = 0;
  };
  struct Session {
    UMockdevIoctlBase* handler;
    int address;
  };

  static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
  gboolean HandleIoctl(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, const std::string& node, bool current);
  void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void DropOff(int urbStatus);
  void Pump();
  void Finish(Urb urb, int status);
  void QueueIn(const Bytes& bytes);
  uint16_t PacketSize(uint8_t endpoint) const;
  bool HasInterface(unsigned number) const;
  std::string Descriptors() const;

  UMockdevTestbed* bed_;
  UsbShape shape_;
  sim::VirtualScanner* model_;

  mutable std::mutex mutex_;
  std::vector<Session> sessions_;  // every plug, the live one last
  int nextAddress_ = 2;
  bool plugged_ = false;
  bool sysfsPresent_ = false;
  int unplugAtCount_ = 0;
  uint8_t unplugAtEndpoint_ = 0;
  int unplugAtStatus_ = 0;
  std::deque<Bytes> inPackets_;
  std::deque<Urb> flying_;
  std::deque<Urb> done_;
  std::vector<Bytes> outTransfers_;
  std::vector<UsbTransfer> transfers_;
  int submitsWhileGone_ = 0;
  std::vector<unsigned> claimed_;
  std::vector<unsigned long> unknown_;
};

// Another device on the bus that only enumerates (no node answers).
void AddOtherUsbDevice(UMockdevTestbed* bed, uint16_t vendor, uint16_t product, int address);

}  // namespace tolvar::test
