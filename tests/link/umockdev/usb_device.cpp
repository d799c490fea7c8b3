/*
 * Emulates a USB device for libusb on a umockdev testbed. Plug attaches an ioctl handler to a
 * fresh /dev/bus/usb node and adds a udev record with descriptors built from the shape. umockdev's
 * handler thread then calls OnIoctl, and HandleIoctl answers capability, claim, submit, reap and
 * discard requests. A submitted URB waits in flying_ until Pump sends OUT bytes to the model or
 * fills IN URBs from inPackets_; Finish then moves it to done_, where Reap hands it out. mutex_
 * guards all of this state, which the test thread (Send, Unplug, Settle and the accessors) shares
 * with the handler thread. DropOff takes the device off the bus at once, but the sysfs entry is
 * only removed, and the device replugged, at a later Settle.
 */
#include "usb_device.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace tolvar::test {

namespace {

// The usbfs capability word that USBDEVFS_GET_CAPABILITIES returns. REAP_AFTER_DISCONNECT matches
// Reap, which still hands out finished URBs after the device drops off.
constexpr unsigned kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// The returned pointer aliases the ioctl data, so writes to status and actual_length land in the
// struct the client later reaps.
usbdevfs_urb* UrbOf(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

// Appends the low byte of each value as two lowercase hex digits. Vendor 0x5a7e passed as vendor,
// vendor >> 8 yields "7e5a", the little-endian order descriptors use.
void Hex(std::string& out, std::initializer_list<int> bytes) {
  char two[3];
  for (int b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b & 0xff);
    out += two;
  }
}

// Address 2 gives "/dev/bus/usb/001/002", the node that HandleIoctl compares client nodes against.
std::string Node(int address) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
  return node;
}

// Mirrors the P: line of Record. Address 2 gives ".../usb1/1-2", which Settle uses to remove the
// device.
std::string SysPath(int address) { return "/sys/devices/pci0000:00/usb1/1-" + std::to_string(address); }

// The udev record of a USB device on bus 1; umockdev also makes its node.
std::string Record(int address, uint16_t vendor, uint16_t product, const std::string& descriptors, int speed) {
  // The doubled backslash puts an escaped newline into each A: value, so the attribute reads with
  // a trailing newline the way sysfs files do. The plain \n ends the record line.
  char ids[64];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", vendor, product);
  std::string n = std::to_string(address);
  // The buffer holds three digits and the terminator, so snprintf cuts a larger address: 1000
  // becomes "100".
  char dev[4];
  std::snprintf(dev, sizeof dev, "%03d", address);
  return "P: /devices/pci0000:00/usb1/1-" + n + "\nN: bus/usb/001/" + dev +
         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=" + dev +
         "\nE: DEVNAME=/dev/bus/usb/001/" + dev + "\nA: busnum=1\\n\nA: devnum=" + n +
         "\\n\nA: bConfigurationValue=1\\n\nA: speed=" + std::to_string(speed) + "\\n\n" + ids +
         "H: descriptors=" + descriptors + "\n";
}

// A failure is only printed. The test goes on without that device, and the missing device shows up
// in its assertions.
void AddRecord(UMockdevTestbed* bed, const std::string& record) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(bed, record.c_str(), &error)) {
    std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "cannot add the device");
    g_clear_error(&error);
  }
}

// Builds a device descriptor and a configuration with one interface of class 0xff and no
// endpoints. Its wTotalLength of 18 covers the two 9-byte descriptors.
std::string PlainDescriptors(uint16_t vendor, uint16_t product) {
  std::string d;
  Hex(d, {18, 1, 0x00, 0x02, 0, 0, 0, 64, vendor, vendor >> 8, product, product >> 8, 0x00, 0x01, 0, 0, 0, 1});
  Hex(d, {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xff, 0, 0, 0});
  return d;
}

}  // namespace

EmulatedUsbDevice::EmulatedUsbDevice(UMockdevTestbed* bed, UsbShape shape, sim::VirtualScanner* model)
    : bed_(bed), shape_(std::move(shape)), model_(model), nextAddress_(shape_.firstAddress) {
  // With no model, or a model whose pipe is ready now, the device plugs in at once. Otherwise the
  // first Settle that sees the model ready plugs it.
  if (model_ == nullptr || model_->PipeReady(NowMs())) Plug();
}

// Detaches the handler of every session, including past plugs, and drops the reference held by
// each URB that was never reaped.
EmulatedUsbDevice::~EmulatedUsbDevice() {
  for (const Session& s : sessions_) {
    umockdev_testbed_detach_ioctl(bed_, Node(s.address).c_str(), nullptr);
    g_object_unref(s.handler);
  }
  for (Urb& u : flying_) g_object_unref(u.data);
  for (Urb& u : done_) g_object_unref(u.data);
}

void EmulatedUsbDevice::Plug() {
  // Each plug gets its own handler object, so the nodes of earlier addresses keep a handler that
  // answers ENODEV.
  Session s{umockdev_ioctl_base_new(), 0};
  g_signal_connect_after(s.handler, "handle-ioctl", G_CALLBACK(&EmulatedUsbDevice::OnIoctl), this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first plug takes shape_.firstAddress and every replug the next number, so the host finds
    // the device again at a new node. Packets queued for the old connection are discarded.
    s.address = nextAddress_++;
    inPackets_.clear();
    sessions_.push_back(s);
  }
  // The node answers before udev announces the device.
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(bed_, Node(s.address).c_str(), s.handler, &error)) {
    std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "cannot attach");
    g_clear_error(&error);
  }
  // The IN endpoint's packet size picks the reported speed: 512 gives 480 (high speed), while 8 or
  // 64 gives 12 (full speed).
  int speed = PacketSize(shape_.pipeIn) >= 512 ? 480 : 12;
  AddRecord(bed_, Record(s.address, shape_.vendor, shape_.product, Descriptors(), speed));
  // plugged_ turns true only after the node and record exist. Until then, HandleIoctl answers the
  // new node with ENODEV.
  std::lock_guard<std::mutex> lock(mutex_);
  plugged_ = true;
  sysfsPresent_ = true;
}

// Only the bus side changes here. sysfsPresent_ stays true, so the sysfs entry and the remove
// event wait for Settle.
void EmulatedUsbDevice::Unplug(int urbStatus) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropOff(urbStatus);
}

// Arms a one-shot trigger that Submit counts down. A count of 1 fires on the next URB submitted on
// that endpoint.
void EmulatedUsbDevice::UnplugAtSubmit(uint8_t endpoint, int count, int urbStatus) {
  std::lock_guard<std::mutex> lock(mutex_);
  unplugAtEndpoint_ = endpoint;
  unplugAtCount_ = count;
  unplugAtStatus_ = urbStatus;
}

// Decides under the lock, then calls into the testbed outside it; Plug takes the lock itself. One
// call can remove the old entry and plug at the next address, for example removing 1-2 and adding
// 1-3 when the model is already ready again.
void EmulatedUsbDevice::Settle() {
  int gone = 0;
  bool back = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugged_ && model_ != nullptr && !model_->PipeReady(NowMs())) DropOff(-ESHUTDOWN);
    if (!plugged_ && sysfsPresent_) {
      gone = sessions_.back().address;
      sysfsPresent_ = false;
    }
    back = !plugged_ && model_ != nullptr && model_->PipeReady(NowMs());
  }
  if (gone != 0) {
    std::string path = SysPath(gone);
    umockdev_testbed_uevent(bed_, path.c_str(), "remove");
    umockdev_testbed_remove_device(bed_, path.c_str());
  }
  if (back) Plug();
}

// Queued bytes reach the host's URBs only at the next Pump, which runs on a submit or a reap.
void EmulatedUsbDevice::Send(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  QueueIn(bytes);
}

void EmulatedUsbDevice::SendPacket(const Bytes& packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  inPackets_.push_back(packet);
}

bool EmulatedUsbDevice::Plugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugged_;
}

// Each accessor returns a copy taken under the lock, so the test thread reads while the handler
// thread keeps running.
std::vector<Bytes> EmulatedUsbDevice::OutTransfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outTransfers_;
}

std::vector<UsbTransfer> EmulatedUsbDevice::Transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_;
}

int EmulatedUsbDevice::SubmitsWhileGone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return submitsWhileGone_;
}

std::vector<unsigned> EmulatedUsbDevice::Claimed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_;
}

std::vector<unsigned long> EmulatedUsbDevice::UnknownRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unknown_;
}

// Runs on umockdev's handler thread.
gboolean EmulatedUsbDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  // Returning TRUE tells umockdev the request was answered here.
  return static_cast<EmulatedUsbDevice*>(self)->HandleIoctl(client);
}

gboolean EmulatedUsbDevice::HandleIoctl(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The model is checked on every ioctl, so the device drops off during the host's own calls and
  // not only at Settle.
  if (plugged_ && model_ != nullptr && !model_->PipeReady(NowMs())) DropOff(-ESHUTDOWN);
  const std::string node = umockdev_ioctl_client_get_devnode(client);
  // A node from an earlier plug, or the live node once the device dropped off, is not current.
  const bool current = plugged_ && node == Node(sessions_.back().address);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

  // As usbfs: completed URBs can be reaped after a disconnect; nothing else works.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    Reap(client, arg, node, current);
    return TRUE;
  }
  // Apart from reaping, every request on a node that is not current fails with ENODEV. Submits are
  // counted so tests can see any traffic sent to a vanished device.
  if (!current) {
    if (request == USBDEVFS_SUBMITURB) ++submitsWhileGone_;
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // Writes the capability word into the client's argument.
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      uint32_t value = kCapabilities;
      std::memcpy(caps->data, &value, sizeof value);
      g_object_unref(caps);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER:  // no kernel driver is bound
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      // The argument is the interface number. Only 0 up to the number of shape interfaces minus 1
      // exist.
      UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
      unsigned n = 0;
      std::memcpy(&n, number->data, sizeof n);
      g_object_unref(number);
      if (!HasInterface(n)) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return TRUE;
      }
      // claimError affects claims only; release still succeeds. claimed_ records successful claims
      // only.
      if (request == USBDEVFS_CLAIMINTERFACE && shape_.claimError != 0) {
        umockdev_ioctl_client_complete(client, -1, shape_.claimError);
        return TRUE;
      }
      if (request == USBDEVFS_CLAIMINTERFACE) claimed_.push_back(n);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    // No halt state is kept, so clearing a halt always succeeds.
    case USBDEVFS_CLEAR_HALT:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_SUBMITURB:
      Submit(client, arg);
      return TRUE;
    case USBDEVFS_DISCARDURB:
      Discard(client, arg);
      return TRUE;
    default:
      // Unhandled requests are recorded so tests can assert that none occurred.
      unknown_.push_back(request);
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
  }
}

void EmulatedUsbDevice::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  usbdevfs_urb* urb = UrbOf(data);
  // Only bulk URBs on an endpoint listed in the shape are accepted. Any other URB fails at submit
  // time with EINVAL.
  if (urb->type != USBDEVFS_URB_TYPE_BULK || PacketSize(urb->endpoint) == 0 || urb->buffer_length < 0) {
    g_object_unref(data);
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  if (urb->buffer_length > 0) {
    // Resolves the buffer_length bytes the URB points at, so Pump can read and write them through
    // urb->buffer.
    UMockdevIoctlData* buffer =
        umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length),
                                    nullptr);
    g_object_unref(buffer);
  }
  urb->actual_length = 0;
  urb->status = 0;
  // The submit itself succeeds at once. The transfer's outcome reaches the host only through a
  // reap.
  umockdev_ioctl_client_complete(client, 0, 0);

  // The node is recorded so Reap hands this URB only to the node that submitted it.
  Urb u{data, umockdev_ioctl_client_get_devnode(client), 0};
  // When the trigger fires, the URB is put in flight first, so DropOff ends it with the armed
  // status. The count then stays 0, which disarms the trigger.
  if (urb->endpoint == unplugAtEndpoint_ && unplugAtCount_ > 0 && --unplugAtCount_ == 0) {
    flying_.push_back(u);
    DropOff(unplugAtStatus_);
    return;
  }
  if (urb->endpoint != shape_.pipeIn && urb->endpoint != shape_.pipeOut) {
    // Ends immediately with zero bytes, and the host reaps it with -EPIPE.
    Finish(u, -EPIPE);  // not the pipe: the device stalls it
    return;
  }
  flying_.push_back(u);
  Pump();
}

void EmulatedUsbDevice::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, const std::string& node,
                             bool current) {
  // Pumping first lets data queued since the last call fill the URBs that are waiting.
  if (current) Pump();
  auto it = std::find_if(done_.begin(), done_.end(), [&](const Urb& u) { return u.node == node; });
  if (it == done_.end()) {
    // With no finished URB for this node, the answer is EAGAIN while the device is present and
    // ENODEV after it drops off. Both REAPURB and REAPURBNDELAY get this answer.
    umockdev_ioctl_client_complete(client, -1, current ? EAGAIN : ENODEV);
    return;
  }
  Urb u = *it;
  done_.erase(it);
  UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  // Hands the URB back by setting the pointer argument to its data. The reference that done_ held
  // is dropped afterwards.
  umockdev_ioctl_data_set_ptr(pointer, 0, u.data);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(pointer);
  g_object_unref(u.data);
}

void EmulatedUsbDevice::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong address = 0;
  // The argument is the client's URB address, matched against the client_addr of each URB in
  // flight. A URB that already finished gets EINVAL.
  std::memcpy(&address, arg->data, sizeof address);
  auto it = std::find_if(flying_.begin(), flying_.end(), [&](const Urb& u) { return u.data->client_addr == address; });
  if (it == flying_.end()) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  Urb u = *it;
  flying_.erase(it);
  // A discarded URB keeps the bytes it already received, and the host reaps it like any other URB.
  Finish(u, -ENOENT);
  umockdev_ioctl_client_complete(client, 0, 0);
}

void EmulatedUsbDevice::DropOff(int urbStatus) {
  // Repeated calls do nothing once the device is off the bus. URBs end in the order they were
  // submitted.
  if (!plugged_) return;
  plugged_ = false;
  while (!flying_.empty()) {
    Urb u = flying_.front();
    flying_.pop_front();
    Finish(u, urbStatus);
  }
  // Packets the device had not yet delivered are lost along with the connection.
  inPackets_.clear();
}

// Moves the pipe's bytes: what the host sent reaches the device, and the
// device's packets fill the IN URBs in order, each URB ending at a short
// packet or when full.
void EmulatedUsbDevice::Pump() {
  // Nothing moves while the device is off the bus.
  if (!plugged_) return;
  if (model_ != nullptr) {
    Bytes out;
    // Output from the model is polled on every pump and split into packets like Send does.
    model_->Poll(NowMs(), out, sim::Link::Pipe);
    if (!out.empty()) QueueIn(out);
  }
  for (auto it = flying_.begin(); it != flying_.end();) {
    usbdevfs_urb* urb = UrbOf(it->data);
    // An OUT URB always completes whole at once, all buffer_length bytes, with status 0.
    if (urb->endpoint != shape_.pipeOut) {
      ++it;
      continue;
    }
    auto* bytes = static_cast<const uint8_t*>(urb->buffer);
    Bytes got(bytes, bytes + urb->buffer_length);
    outTransfers_.push_back(got);
    if (model_ != nullptr) model_->Receive(got.data(), got.size(), NowMs(), sim::Link::Pipe);
    it->filled = urb->buffer_length;
    Urb u = *it;
    it = flying_.erase(it);
    Finish(u, 0);
  }
  const size_t packetSize = PacketSize(shape_.pipeIn);
  // Stops when packets run out. A URB left partly filled stays in flight and keeps its filled
  // count.
  for (auto it = flying_.begin(); it != flying_.end() && !inPackets_.empty();) {
    usbdevfs_urb* urb = UrbOf(it->data);
    if (urb->endpoint != shape_.pipeIn) {
      ++it;
      continue;
    }
    bool ended = false;
    int status = 0;
    while (!ended && !inPackets_.empty()) {
      Bytes packet = inPackets_.front();
      inPackets_.pop_front();
      // Example: a packet size of 512 and a buffer of 1024. Two full packets end the URB when
      // filled reaches 1024, while a 100-byte packet, or a zero-length one, ends it early.
      size_t room = static_cast<size_t>(urb->buffer_length - it->filled);
      if (packet.size() > room) {
        status = -EOVERFLOW;  // babble: more than the URB asked for
        packet.resize(room);
      }
      if (!packet.empty()) {  // a zero-length packet has no data to copy
        std::memcpy(static_cast<uint8_t*>(urb->buffer) + it->filled, packet.data(), packet.size());
      }
      it->filled += static_cast<int>(packet.size());
      ended = status != 0 || packet.size() < packetSize || it->filled == urb->buffer_length;
    }
    // Later IN URBs are not touched, so packets always fill URBs in the order they were submitted.
    if (!ended) break;
    Urb u = *it;
    it = flying_.erase(it);
    Finish(u, status);
  }
}

// Runs with the lock held. It writes the outcome into the client's struct, logs it in transfers_,
// and queues the URB for Reap.
void EmulatedUsbDevice::Finish(Urb urb, int status) {
  usbdevfs_urb* u = UrbOf(urb.data);
  u->status = status;
  u->actual_length = urb.filled;
  transfers_.push_back({u->endpoint, u->buffer_length, urb.filled, status});
  done_.push_back(urb);
}

void EmulatedUsbDevice::QueueIn(const Bytes& bytes) {
  const size_t size = PacketSize(shape_.pipeIn);
  // With a packet size of 512, 1000 bytes give packets of 512 and 488. 1024 bytes give two packets
  // of 512 followed by a zero-length packet when the shape asks for one. Empty input queues
  // nothing.
  for (size_t at = 0; at < bytes.size(); at += size) {
    inPackets_.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                            bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), at + size)));
  }
  if (shape_.zeroLengthPacket && !bytes.empty() && bytes.size() % size == 0) inPackets_.emplace_back();
}

uint16_t EmulatedUsbDevice::PacketSize(uint8_t endpoint) const {
  for (const auto& interface : shape_.interfaces) {
    for (const UsbEndpoint& e : interface) {
      // The first endpoint with this address in any interface wins. The result is 0 for an unknown
      // address, which Submit rejects.
      if (e.address == endpoint) return e.maxPacket;
    }
  }
  return 0;
}

bool EmulatedUsbDevice::HasInterface(unsigned number) const { return number < shape_.interfaces.size(); }

std::string EmulatedUsbDevice::Descriptors() const {
  std::string d;
  Hex(d, {18, 1, 0x00, 0x02, 0, 0, 0, 64, shape_.vendor, shape_.vendor >> 8, shape_.product, shape_.product >> 8,
          0x00, 0x01, 0, 0, 0, 1});
  const int interfaces = static_cast<int>(shape_.interfaces.size());
  // wTotalLength counts every interface at 9 bytes and every endpoint at 7. The default shape
  // gives 9 + 9 + 2 × 7 = 32.
  int total = 9;
  for (const auto& interface : shape_.interfaces) total += 9 + 7 * static_cast<int>(interface.size());
  Hex(d, {9, 2, total, total >> 8, interfaces, 1, 0, 0x80, 50});
  for (int i = 0; i < interfaces; ++i) {
    const auto& endpoints = shape_.interfaces[static_cast<size_t>(i)];
    Hex(d, {9, 4, i, 0, static_cast<int>(endpoints.size()), 0xff, 0, 0, 0});
    for (const UsbEndpoint& e : endpoints) {
      // Interrupt endpoints (attributes 3) get bInterval 1, while bulk endpoints get 0.
      Hex(d, {7, 5, e.address, e.attributes, e.maxPacket, e.maxPacket >> 8, e.attributes == 3 ? 1 : 0});
    }
  }
  return d;
}

// The device only enumerates; no handler is attached to its node.
void AddOtherUsbDevice(UMockdevTestbed* bed, uint16_t vendor, uint16_t product, int address) {
  AddRecord(bed, Record(address, vendor, product, PlainDescriptors(vendor, product), 480));
}

}  // namespace tolvar::test
