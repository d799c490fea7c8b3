#pragma once
// Real kernel pseudo-terminal pairs for tests of serial code, and the
// TOLVAR_SERIALCOMM file that maps COM numbers onto their slave nodes.
// The slave stays open here too, so the pty lives on when the code under test
// closes its own descriptor; bytes queued for the slave's readers are shared
// by every descriptor of the slave.
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace tolvar::test {

// The line settings of a tty as its termios2 record says.
struct PtyLineSettings {
  long outputRate = -1;  // c_ospeed
  long inputRate = -1;   // c_ispeed
  int dataBits = 0;
  bool parity = false;
  bool twoStopBits = false;
  bool hardwareFlow = false;  // CRTSCTS
  bool softwareFlow = false;  // IXON or IXOFF
  bool raw = false;           // no ICANON, ECHO, ISIG, OPOST, ICRNL, INLCR, IGNCR, ISTRIP
  bool local = false;         // CLOCAL
  bool receiver = false;      // CREAD
};

class PtyPair {
 public:
  PtyPair();  // check Ok()
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return master_ >= 0 && slave_ >= 0; }
  int MasterFd() const { return master_; }
  int SlaveFd() const { return slave_; }
  const std::string& SlavePath() const { return slavePath_; }

  // Sends bytes to the slave's readers; false when not all were taken.
  bool WriteMaster(const std::vector<uint8_t>& bytes);
  // What the slave side wrote: waits (real time) up to `timeoutMs` until at
  // least `atLeast` bytes came, then returns all that is there.
  std::vector<uint8_t> ReadMaster(size_t atLeast, int timeoutMs);
  // Bytes queued for the slave's readers (FIONREAD on the slave), -1 on error.
  int SlaveQueued() const;
  // Waits (real time) until the slave has `count` bytes queued; the kernel
  // moves bytes from master to slave asynchronously.
  bool WaitSlaveQueued(int count, int timeoutMs) const;
  // The slave's settings, read through the master side.
  PtyLineSettings Settings() const;
  // Sets the slave's stop bits (CSTOPB) as a port could have them before open.
  bool SetTwoStopBits(bool on);
  // Puts the slave back to a fresh terminal's cooked settings (line editing,
  // echo, signals, CR/NL translation, XON/XOFF), so a test sees what the
  // code under test changes.
  bool MakeCooked();
  // Hangs the pty up: later writes on the slave fail.
  void CloseMaster();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// The TOLVAR_SERIALCOMM file, set in the environment for its lifetime.
// Content is written as given.
class SerialCommMapFile : public EnvFile {
 public:
  explicit SerialCommMapFile(const std::string& content) : EnvFile("TOLVAR_SERIALCOMM", content) {}

  // One map line: device name, TAB, "COM<port>", TAB, path, newline.
  static std::string Line(const std::string& deviceName, int port, const std::string& path) {
    return deviceName + "\tCOM" + std::to_string(port) + "\t" + path + "\n";
  }
};

}  // namespace tolvar::test
