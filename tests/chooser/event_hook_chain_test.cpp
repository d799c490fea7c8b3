/*
 * Checks the chain of CSubclassWnd hooks that the CSubclassWndMap singleton keeps per QObject.
 * Probe sends one private event synchronously. Each TraceHook appends its name to a shared string
 * and passes the event on unless it stops it; TraceWindow appends "w" at the end. The returned
 * string therefore reads as the order in which handlers ran. The fixture notes the map's window
 * count when it is created, so each test can check that its windows leave the map again.
 */
#include "chooser/event_hook_chain.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <memory>
#include <string>

namespace tolvar {
namespace {

// A private event type, so every other event goes to the base handling untouched.
constexpr QEvent::Type kProbe = QEvent::Type(QEvent::User + 40);

// Each hook writes its name into a shared trace; a stopping hook ends the
// event there.
class TraceHook : public CSubclassWnd {
 public:
  TraceHook(std::string name, std::string& trace, bool stops = false)
      : name_(std::move(name)), trace_(trace), stops_(stops) {}

 protected:
  bool OnHookedMessage(QObject* window, QEvent* event) override {
    if (event->type() != kProbe) return CSubclassWnd::OnHookedMessage(window, event);
    trace_ += name_;
    // A stopping hook returns true without calling the base, which ends the chain there; the
    // others call the base to pass the event on.
    return stops_ || CSubclassWnd::OnHookedMessage(window, event);
  }

 private:
  std::string name_;
  std::string& trace_;
  bool stops_;
};

// The window's own handling is the end of every chain.
class TraceWindow : public QObject {
 public:
  explicit TraceWindow(std::string& trace) : trace_(trace) {}
  bool event(QEvent* event) override {
    if (event->type() != kProbe) return QObject::event(event);
    trace_ += "w";
    return true;
  }

 private:
  std::string& trace_;
};

class SubclassWnd : public ::testing::Test {
 protected:
  std::string Probe(QObject* window) {
    trace_.clear();
    QEvent probe(kProbe);
    QCoreApplication::sendEvent(window, &probe);
    return trace_;
  }
  CSubclassWndMap& map_ = CSubclassWndMap::Instance();
  // Initialised after map_ by declaration order, so it counts windows registered before this test
  // began.
  const size_t windowsBefore_ = map_.WindowCount();
  std::string trace_;
};

TEST_F(SubclassWnd, ChainRunsLastInstalledFirstAndShrinksAsHooksGo) {
  TraceWindow window(trace_);
  TraceHook a("a", trace_), b("b", trace_), c("c", trace_);
  ASSERT_TRUE(a.InstallHook(&window));
  ASSERT_TRUE(b.InstallHook(&window));
  ASSERT_TRUE(c.InstallHook(&window));
  EXPECT_EQ(map_.FirstHook(&window), &c);
  // c, installed last, runs first.
  EXPECT_EQ(Probe(&window), "cbaw");

  b.InstallHook(nullptr);  // from the middle
  EXPECT_EQ(Probe(&window), "caw");
  EXPECT_EQ(b.HookedWindow(), nullptr);

  // Installing a hook again puts it at the front of the chain.
  a.InstallHook(&window);  // installed again: first once more
  EXPECT_EQ(Probe(&window), "acw");

  a.InstallHook(nullptr);  // the first
  EXPECT_EQ(Probe(&window), "cw");
  c.InstallHook(nullptr);  // the last: the window is unhooked
  EXPECT_EQ(Probe(&window), "w");
  EXPECT_EQ(map_.FirstHook(&window), nullptr);
  EXPECT_EQ(map_.WindowCount(), windowsBefore_);
}

TEST_F(SubclassWnd, HookThatStopsAnEventKeepsItFromLaterHooksAndTheWindow) {
  TraceWindow window(trace_);
  TraceHook a("a", trace_), stopper("s", trace_, true);
  a.InstallHook(&window);
  stopper.InstallHook(&window);
  // The stopper runs first, so neither "a" nor the window sees the event.
  EXPECT_EQ(Probe(&window), "s");
}

TEST_F(SubclassWnd, HookMovesBetweenWindowsAndLeavesWithItsDestruction) {
  TraceWindow one(trace_), two(trace_);
  TraceHook a("a", trace_);
  auto b = std::make_unique<TraceHook>("b", trace_);
  a.InstallHook(&one);
  b->InstallHook(&one);
  // Installing b on the second window takes it off the first.
  b->InstallHook(&two);
  EXPECT_EQ(b->HookedWindow(), &two);
  EXPECT_EQ(Probe(&one), "aw");
  EXPECT_EQ(Probe(&two), "bw");

  // Destroying b unhooks it from its window only; a's chain on the first window stays.
  b.reset();
  EXPECT_EQ(Probe(&two), "w");
  EXPECT_EQ(map_.FirstHook(&two), nullptr);
  EXPECT_EQ(Probe(&one), "aw");
}

TEST_F(SubclassWnd, DestroyedWindowTakesEveryHookOff) {
  auto window = std::make_unique<TraceWindow>(trace_);
  TraceWindow other(trace_);
  TraceHook a("a", trace_), b("b", trace_);
  a.InstallHook(window.get());
  b.InstallHook(window.get());
  // Destroying the window clears both hooks and drops it from the map.
  window.reset();

  EXPECT_EQ(a.HookedWindow(), nullptr);
  EXPECT_EQ(b.HookedWindow(), nullptr);
  EXPECT_EQ(map_.WindowCount(), windowsBefore_);
  // The hooks are free for another window, with no trace of the old chain.
  a.InstallHook(&other);
  EXPECT_EQ(Probe(&other), "aw");
}

TEST_F(SubclassWnd, WindowOnAnotherThreadIsRefused) {
  TraceWindow window(trace_);
  QThread thread;
  window.moveToThread(&thread);
  TraceHook a("a", trace_);
  // The install is refused with false, and nothing is registered.
  EXPECT_FALSE(a.InstallHook(&window));
  EXPECT_EQ(a.HookedWindow(), nullptr);
  EXPECT_EQ(map_.WindowCount(), windowsBefore_);
}

}  // namespace
}  // namespace tolvar
