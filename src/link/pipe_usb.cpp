// The data pipe on USB: bulk transfers to the scanner in data-pipe mode.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "link/pipe_backends.h"
#include "platform/usb_devices.h"

namespace tolvar {

namespace {

// Find matches the scanner's data-pipe mode device by these two device descriptor fields.
constexpr uint16_t kPipeVendorId = 0x5a7e;
constexpr uint16_t kPipeProductId = 0x4e12;
// How long one bulk OUT transfer may run before Write returns with what was sent.
constexpr unsigned kWriteTimeoutMs = 2000;
// Upper bound in bytes on one bulk IN transfer; ReadWithin rounds it down to whole packets.
constexpr int kInBufferSize = 16384;

// Holds at most one claimed device at a time: State finds and claims it, Read and Write use its
// two bulk endpoints, and a device that vanishes is released and shown as not ready once.
class UsbPipe final : public PipeBackend {
 public:
  explicit UsbPipe(libusb_context* ctx) : ctx_(ctx) {}
  // Release runs before libusb_exit because the handle belongs to the context, which this object
  // owns from MakeUsbPipe on.
  ~UsbPipe() override {
    Release();
    libusb_exit(ctx_);
  }
  UsbPipe(const UsbPipe&) = delete;
  UsbPipe& operator=(const UsbPipe&) = delete;

  int State() override {
    // A held device that is no longer in libusb's list is dropped here, which also marks it lost.
    if (handle_ != nullptr && !StillPresent()) Lose();
    // A lost device shows as not ready at least once, even when it is back
    // at once: the exchange that ran with it is lost.
    if (lost_) {
      lost_ = false;
      return PipeNoDevice;
    }
    // With no handle, each state poll scans the bus again, so a device plugged in later is taken
    // up.
    if (handle_ == nullptr) Find();
    return handle_ != nullptr ? PipeReady : PipeNoDevice;
  }

  OpenFailure Problem() override { return handle_ != nullptr ? OpenFailure{} : problem_; }

  int Read(uint8_t* buffer, int capacity) override { return ReadWithin(buffer, capacity, 0); }

  int ReadWithin(uint8_t* buffer, int capacity, int timeoutMs) override {
    if (buffer == nullptr || capacity <= 0) return 0;
    // Bytes left over from an earlier transfer are handed out before a new transfer starts, so
    // none are skipped.
    if (pendingPos_ < pending_.size()) return TakePending(buffer, capacity);
    if (handle_ == nullptr) return 0;
    // A whole number of packets, so that a packet never overflows the
    // transfer; what the caller has no room for waits in `pending_`.
    int size = std::max(inPacket_, kInBufferSize / inPacket_ * inPacket_);
    pending_.resize(static_cast<size_t>(size));
    pendingPos_ = 0;
    int got = 0;
    // libusb reads 0 as "no limit": the shortest real limit instead.
    unsigned limit = timeoutMs > 0 ? static_cast<unsigned>(timeoutMs) : 1;
    int r = libusb_bulk_transfer(handle_, inEndpoint_, pending_.data(), size, &got, limit);
    // The buffer shrinks to what arrived, so TakePending sees only real bytes.
    pending_.resize(static_cast<size_t>(std::max(got, 0)));
    // An unplugged device is released here; the next State then reports it not ready.
    if (r == LIBUSB_ERROR_NO_DEVICE) Lose();
    // A stalled endpoint is cleared so that the next transfer can run.
    if (r == LIBUSB_ERROR_PIPE && handle_ != nullptr) libusb_clear_halt(handle_, inEndpoint_);
    // With no bytes, a timeout or an empty success gives 0 and any other error gives -1; bytes
    // that came along with an error are still returned.
    if (pending_.empty()) return r == 0 || r == LIBUSB_ERROR_TIMEOUT ? 0 : -1;
    return TakePending(buffer, capacity);
  }

  int Write(const uint8_t* buffer, int count) override {
    if (handle_ == nullptr) return -1;
    if (buffer == nullptr || count <= 0) return 0;
    int sent = 0;
    // libusb takes a non-const buffer for both directions; it does not
    // change an OUT transfer's data.
    int r = libusb_bulk_transfer(handle_, outEndpoint_, const_cast<uint8_t*>(buffer), count, &sent,
                                 kWriteTimeoutMs);
    if (r == LIBUSB_ERROR_NO_DEVICE) Lose();
    if (r == LIBUSB_ERROR_PIPE && handle_ != nullptr) libusb_clear_halt(handle_, outEndpoint_);
    // Bytes taken before a timeout or an error count as a result; -1 comes back only when none
    // went.
    return r == 0 || sent > 0 ? sent : -1;
  }

 private:
  int TakePending(uint8_t* buffer, int capacity) {
    // With 700 bytes pending and a capacity of 512, this call gives 512 and the next gives 188,
    // after which the buffer is emptied.
    size_t n = std::min(pending_.size() - pendingPos_, static_cast<size_t>(capacity));
    std::memcpy(buffer, pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (pendingPos_ == pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
    }
    return static_cast<int>(n);
  }

  bool StillPresent() {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    bool found = false;
    libusb_device* mine = libusb_get_device(handle_);
    // The open handle's device is compared by pointer with each listed device.
    for (ssize_t i = 0; i < n; ++i) found = found || list[i] == mine;
    // When the list cannot be had, n is negative, the loop does not run and the device counts as
    // gone.
    if (n >= 0) libusb_free_device_list(list, 1);
    return found;
  }

  // Where the device is plugged in, as udev names it: "<bus>-<port>.<port>...".
  static std::string PortPathOf(libusb_device* dev) {
    uint8_t ports[8];
    // A device with no port numbers, or an error, gives an empty path, which never equals a pinned
    // path.
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    if (n <= 0) return {};
    // Bus 1 with ports 2 and 3 gives "1-2.3".
    std::string path = std::to_string(libusb_get_bus_number(dev)) + "-";
    for (int i = 0; i < n; ++i) path += (i ? "." : "") + std::to_string(ports[i]);
    return path;
  }

  void Find() {
    // This is reset first so that no old reason survives; a failing Claim overwrites it, so the
    // last failing device's reason is kept.
    problem_ = NoPipeDevice();
    const std::string pinned = PinnedUsbPath();
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    // The loop stops at the first device Claim takes; when a match fails, the next match is tried.
    for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
      if (d.idVendor != kPipeVendorId || d.idProduct != kPipeProductId) continue;
      // A pinned run takes the device plugged in there, never another one.
      if (!pinned.empty() && PortPathOf(list[i]) != pinned) continue;
      Claim(list[i]);
    }
    if (n >= 0) libusb_free_device_list(list, 1);
  }

  // Opens `dev` and claims the first interface that has a bulk IN and a bulk
  // OUT endpoint.
  void Claim(libusb_device* dev) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0) return;
    int inEp = -1, outEp = -1, inPacket = 0;
    // Only the first alternate setting of each interface is examined; the search stops at the
    // first interface that has both bulk directions.
    for (int i = 0; i < config->bNumInterfaces && (inEp < 0 || outEp < 0); ++i) {
      if (config->interface[i].num_altsetting <= 0) continue;
      const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
      interface_ = alt.bInterfaceNumber;
      // The endpoints are reset for each interface so the pair never mixes two interfaces.
      inEp = outEp = -1;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
          // The first bulk endpoint in each direction wins.
          if (inEp < 0) {
            inEp = ep.bEndpointAddress;
            inPacket = ep.wMaxPacketSize;
          }
        } else if (outEp < 0) {
          outEp = ep.bEndpointAddress;
        }
      }
    }
    libusb_free_config_descriptor(config);
    // With no usable interface nothing is opened, and problem_ stays as Find set it.
    if (inEp < 0 || outEp < 0) return;

    libusb_device_handle* h = nullptr;
    if (int r = libusb_open(dev, &h); r != 0) {
      Failed(dev, r);
      return;
    }
    detached_ = false;
    // A kernel driver bound to the interface would make the claim fail; detached_ records the
    // detach so Release can give the driver back.
    if (libusb_kernel_driver_active(h, interface_) == 1) {
      if (int r = libusb_detach_kernel_driver(h, interface_); r != 0) {
        Failed(dev, r);
        libusb_close(h);
        return;
      }
      detached_ = true;
    }
    if (int r = libusb_claim_interface(h, interface_); r != 0) {
      Failed(dev, r);
      if (detached_) libusb_attach_kernel_driver(h, interface_);
      libusb_close(h);
      return;
    }
    handle_ = h;
    inEndpoint_ = static_cast<unsigned char>(inEp);
    outEndpoint_ = static_cast<unsigned char>(outEp);
    // A packet size of zero falls back to 512 so that ReadWithin never divides by zero.
    inPacket_ = inPacket > 0 ? inPacket : 512;
    pending_.clear();
    pendingPos_ = 0;
  }

  void Lose() {
    // This is set only when a device was held, so a backend with nothing open reports no loss.
    lost_ = handle_ != nullptr;
    Release();
  }

  // Keeps why the scanner's device could not be taken.
  void Failed(libusb_device* dev, int error) {
    char node[40];
    // The node is built from the bus number and device address, three digits each, as in
    // /dev/bus/usb/001/007.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(dev),
                  libusb_get_device_address(dev));
    if (error == LIBUSB_ERROR_ACCESS) {
      problem_ = UsbNodeFailure(OpenProblem::Denied, node);
    } else if (error == LIBUSB_ERROR_BUSY) {
      problem_ = UsbNodeFailure(OpenProblem::Busy, node);
    } else if (error == LIBUSB_ERROR_NO_DEVICE) {
      // The device went away between listing and opening.
      problem_ = NoPipeDevice();
    } else {
      problem_ = {OpenProblem::Other, std::string("The scanner's USB data pipe (") + node +
                                          ") cannot be opened: " + libusb_strerror(error) + "."};
    }
  }

  void Release() {
    if (handle_ == nullptr) return;
    // The interface is released first, then the kernel driver is reattached, then the handle is
    // closed.
    libusb_release_interface(handle_, interface_);
    if (detached_) libusb_attach_kernel_driver(handle_, interface_);
    libusb_close(handle_);
    handle_ = nullptr;
    detached_ = false;
  }

  libusb_context* ctx_;
  libusb_device_handle* handle_ = nullptr;
  int interface_ = 0;
  bool detached_ = false;
  unsigned char inEndpoint_ = 0;
  unsigned char outEndpoint_ = 0;
  int inPacket_ = 512;
  // Bytes of the last IN transfer not yet handed out; pendingPos_ indexes the next one.
  std::vector<uint8_t> pending_;
  size_t pendingPos_ = 0;
  bool lost_ = false;  // the device went since the last state poll
  // The reason Problem returns while no device is held.
  OpenFailure problem_ = NoPipeDevice();
};

}  // namespace

std::unique_ptr<PipeBackend> MakeUsbPipe() {
  libusb_context* ctx = nullptr;
  // nullptr only when libusb cannot start; otherwise the backend exists even with no device
  // plugged in.
  if (libusb_init(&ctx) != 0) return nullptr;
  return std::make_unique<UsbPipe>(ctx);
}

}  // namespace tolvar
