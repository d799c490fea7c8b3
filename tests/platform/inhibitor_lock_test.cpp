// The inhibitor lock against a logind stand-in on a private system bus, and
// without a bus or without logind.
#include "platform/inhibitor_lock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/system_bus.h"
#include "support/temp_files.h"

namespace tolvar {
namespace {

const std::string kWhat = "sleep:shutdown";
const std::string kWho = "Tolvar Mobile Scanner firmware upgrade";
const std::string kWhy = "A scanner firmware upgrade is running; interrupting it can leave the scanner unusable";
// The bus record keeps each Inhibit call as "inhibit N " followed by this: the signature ssss,
// then the what, who and why strings and the mode block, joined by '|'.
const std::string kArguments = "ssss " + kWhat + "|" + kWho + "|" + kWhy + "|block";

TEST(InhibitorLock, TakesOneLockWithLogindsArgumentsAndLetsItGo) {
  test::PrivateSystemBus bus;
  ASSERT_TRUE(bus.Ok());
  {
    InhibitorLock lock;
    ASSERT_TRUE(lock.Take());
    EXPECT_TRUE(lock.Take());  // held already: no second lock
    // Two Take calls leave exactly one inhibit in the record, so the second call kept the lock
    // already held.
    EXPECT_EQ(bus.Record(), std::vector<std::string>{"inhibit 1 " + kArguments});
    lock.Release();
    EXPECT_FALSE(lock.Held());
    // The release reaches the bus only after the lock has let go, so the test waits for that entry
    // instead of reading the record at once.
    EXPECT_TRUE(bus.WaitForRecord("release 1"));

    ASSERT_TRUE(lock.Take());  // the next job takes it again
  }
  // The object's end lets go too.
  EXPECT_TRUE(bus.WaitForRecord("release 2"));
  // Inhibit 1, release 1, inhibit 2, release 2: four entries in all.
  EXPECT_EQ(bus.Record().size(), 4u);
}

TEST(InhibitorLock, CallIsTheOneBusctlMakesWithLogindsDocumentedSignature) {
  test::PrivateSystemBus bus;
  ASSERT_TRUE(bus.Ok());
  // busctl makes the same Inhibit call on the same private bus, which gives the entry that the
  // lock's own call must equal.
  const std::string command = "busctl --address='" + bus.Address() +
                              "' call org.freedesktop.login1 /org/freedesktop/login1 "
                              "org.freedesktop.login1.Manager Inhibit ssss '" + kWhat + "' '" + kWho + "' '" + kWhy +
                              "' block 2>&1";
  FILE* tool = popen(command.c_str(), "r");
  ASSERT_NE(tool, nullptr);
  std::string reply;
  for (int c; (c = std::fgetc(tool)) != EOF;) reply.push_back(static_cast<char>(c));
  ASSERT_EQ(pclose(tool), 0) << reply;
  EXPECT_EQ(reply.rfind("h ", 0), 0u) << reply;  // a file descriptor came back
  ASSERT_TRUE(bus.WaitForRecord("release 1"));  // busctl closed it when it ended

  InhibitorLock lock;
  ASSERT_TRUE(lock.Take());
  auto record = bus.Record();
  // The entries are busctl's inhibit 1, its release 1, and then the lock's inhibit 2.
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0], "inhibit 1 " + kArguments);
  EXPECT_EQ(record[2], "inhibit 2 " + kArguments);
}

TEST(InhibitorLock, WithoutBusOrLogindItSaysSoOnceAndGoesOn) {
  // With false the system bus address points at a socket path that was never made; with true a
  // private bus without logind is also started.
  for (bool busThere : {false, true}) {
    SCOPED_TRACE(busThere ? "bus without logind" : "no bus");
    test::ScratchFolder folder;
    test::ScopedEnvVar noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + folder.File("none"));
    std::unique_ptr<test::PrivateSystemBus> bus;
    if (busThere) {
      bus = std::make_unique<test::PrivateSystemBus>(false);
      ASSERT_TRUE(bus->Ok());
    }
    InhibitorLock lock;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lock.Take());
    EXPECT_FALSE(lock.Take());
    lock.Release();
    std::string told = testing::internal::GetCapturedStderr();
    // The only newline is the last character, so two failed Take calls and a Release print one
    // line between them.
    EXPECT_EQ(told.find('\n'), told.size() - 1) << told;  // one line
    EXPECT_NE(told.find(busThere ? "logind" : "no system bus"), std::string::npos) << told;
    EXPECT_NE(told.find("going on without it"), std::string::npos) << told;
    EXPECT_FALSE(lock.Held());
  }
}

}  // namespace
}  // namespace tolvar
