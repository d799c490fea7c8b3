// Saving the settings when the process dies at any moment: the file is the
// old one or the new one, whole, and the next save clears what a dead save
// left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings_file.h"

namespace tolvar {
namespace {

// Set in a child: the process dies where the new text is written whole but
// not yet renamed over the old file.
std::atomic<bool> dieAtRename{false};

}  // namespace
}  // namespace tolvar

// Every rename of this test program passes here.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (tolvar::dieAtRename.load()) raise(SIGKILL);
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace tolvar {
namespace {

SettingsRecord Record(int baudRate, const std::string& name, const std::string& file) {
  SettingsRecord r;
  std::memset(&r, 0, sizeof r);
  r.baudRate = baudRate;
  std::memcpy(r.hardwareName, name.data(), std::min(name.size(), sizeof r.hardwareName - 1));
  std::memcpy(r.firmwareFile, file.data(), std::min(file.size(), sizeof r.firmwareFile - 1));
  return r;
}

class SettingsCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/settings-crash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/" + kSettingsFileName;
    // The old file, and the new text saving `newer_` over it gives.
    ASSERT_EQ(SaveSettingsTo(path_, older_), kSettingsDone);
    oldText_ = Read(path_);
    newText_ = oldText_;
    ASSERT_EQ(WriteSettingsText(newText_, newer_), kSettingsDone);
    ASSERT_NE(oldText_, newText_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Everything in the folder but the settings file.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename() != kSettingsFileName) names.push_back(e.path().string());
    }
    return names;
  }

  const SettingsRecord older_ = Record(9600, "KD5310", "/firmware/old.kvx");
  // A long path: the new file is several times the size of the old one.
  const SettingsRecord newer_ = Record(115200, "KD6415", "/firmware/" + std::string(900, 'n') + ".kvx");
  std::string dir_, path_, oldText_, newText_;
};

TEST_F(SettingsCrashTest, DeathBetweenWriteAndRenameKeepsTheOldFile) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dieAtRename = true;
    SaveSettingsTo(path_, newer_);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save never reached its rename";

  EXPECT_EQ(Read(path_), oldText_);
  // The new text was whole in the temporary file it left behind...
  std::vector<std::string> left = Others();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(Read(left[0]), newText_);
  // ...which the next save clears away.
  ASSERT_EQ(SaveSettingsTo(path_, newer_), kSettingsDone);
  EXPECT_EQ(Read(path_), newText_);
  EXPECT_TRUE(Others().empty());
}

TEST_F(SettingsCrashTest, KilledAtRandomMomentsTheFileIsAlwaysOldOrNew) {
  // Kills land anywhere in the first two saves of each child, or in its
  // second and third, however long a save takes here (disk, sanitizers).
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(SaveSettingsTo(path_, i % 2 ? older_ : newer_), kSettingsDone);
  const auto saveUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 4;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int64_t> delayUs(0, 2 * saveUs.count());

  int rounds = 0, sawOld = 0, sawNew = 0, leftovers = 0;
  for (; rounds < 150; ++rounds) {
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(started[0]);
      if (write(started[1], "s", 1) != 1) _exit(1);
      for (int i = rounds;; ++i) {
        SaveSettingsTo(path_, i % 2 == 0 ? newer_ : older_);
        if (i == rounds && write(started[1], "d", 1) != 1) _exit(1);
      }
    }
    close(started[1]);
    char byte;
    ASSERT_EQ(read(started[0], &byte, 1), 1);
    // Half the kills come after the child's first whole save, however slow
    // this machine is, so that both texts are seen.
    if (rounds % 4 < 2) {
      ASSERT_EQ(read(started[0], &byte, 1), 1);
    }
    close(started[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    std::string now = Read(path_);
    ASSERT_TRUE(now == oldText_ || now == newText_) << "round " << rounds << ": " << now.size() << " bytes";
    (now == oldText_ ? sawOld : sawNew)++;
    // Each save clears what earlier dead saves left: at most the last
    // child's temporary file is there.
    size_t others = Others().size();
    ASSERT_LE(others, 1u) << "round " << rounds;
    leftovers += static_cast<int>(others);
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  ASSERT_EQ(SaveSettingsTo(path_, older_), kSettingsDone);
  EXPECT_TRUE(Others().empty());
  std::printf("%d kills (a save takes %lld us): old file %d, new file %d, a temporary file left %d times\n", rounds,
              static_cast<long long>(saveUs.count()), sawOld, sawNew, leftovers);
}

}  // namespace
}  // namespace tolvar
