#pragma once
// Window hooks on Qt event filters. Each hooked window has a chain of hooks,
// the one installed last first; one shared event filter hands the window's
// events to the first hook, and each hook passes them on down the chain.
#include <QObject>

#include <cstddef>
#include <unordered_map>

class QEvent;

namespace tolvar {

class CSubclassWnd {
 public:
  CSubclassWnd() = default;
  virtual ~CSubclassWnd();
  CSubclassWnd(const CSubclassWnd&) = delete;
  CSubclassWnd& operator=(const CSubclassWnd&) = delete;

  // Takes the hook off the window it is on, then, with a window, puts it
  // first in that window's chain. False when the window lives on another
  // thread than the hooks (the hook is then on no window).
  bool InstallHook(QObject* window);

  QObject* HookedWindow() const { return hookedWindow_; }

 protected:
  // True stops the event; false lets it go on to the window. The default
  // passes the event to the next hook, or lets it through when there is none.
  virtual bool OnHookedMessage(QObject* window, QEvent* event);

 private:
  friend class CSubclassWndMap;
  QObject* hookedWindow_ = nullptr;
  CSubclassWnd* next_ = nullptr;
};

// The process's hooked windows and their first hooks; created on first use
// and kept until program exit. Used on the GUI thread only.
class CSubclassWndMap {
 public:
  static CSubclassWndMap& Instance();

  CSubclassWnd* FirstHook(QObject* window) const;
  size_t WindowCount() const { return windows_.size(); }

 private:
  friend class CSubclassWnd;
  class Filter;
  struct Chain {
    CSubclassWnd* first = nullptr;
    QMetaObject::Connection destroyed;
  };

  CSubclassWndMap();
  ~CSubclassWndMap();

  bool Add(CSubclassWnd* hook, QObject* window);
  void Remove(CSubclassWnd* hook);
  // The window is going away: every hook of it comes off.
  void RemoveAll(QObject* window);
  bool Dispatch(QObject* window, QEvent* event);

  Filter* filter_;
  std::unordered_map<QObject*, Chain> windows_;
};

}  // namespace tolvar
