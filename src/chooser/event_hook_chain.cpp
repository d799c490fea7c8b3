/*
 * Keeps, for each hooked QObject, a singly linked chain of CSubclassWnd hooks threaded through
 * their next_ fields. One shared Filter sits on every hooked window and passes each event to the
 * chain's first hook through Dispatch. Add pushes hooks at the head and Remove unlinks them. The
 * window's destroyed signal drops its whole chain through RemoveAll. A hook's hookedWindow_ is
 * non-null exactly while it is linked, which is what InstallHook and the destructor test.
 */
#include "chooser/event_hook_chain.h"

#include <QEvent>

namespace tolvar {

// One filter serves every hooked window and hands the event to its chain.
class CSubclassWndMap::Filter : public QObject {
 public:
  explicit Filter(CSubclassWndMap& map) : map_(map) {}
  bool eventFilter(QObject* watched, QEvent* event) override { return map_.Dispatch(watched, event); }

 private:
  CSubclassWndMap& map_;
};

CSubclassWndMap& CSubclassWndMap::Instance() {
  static CSubclassWndMap map;
  return map;
}

CSubclassWndMap::CSubclassWndMap() : filter_(new Filter(*this)) {}

CSubclassWndMap::~CSubclassWndMap() {
  // Hooks that outlive the map must not reach back into it.
  for (auto& [window, chain] : windows_) {
    QObject::disconnect(chain.destroyed);
    for (CSubclassWnd* h = chain.first; h;) {
      CSubclassWnd* next = h->next_;
      h->hookedWindow_ = nullptr;
      h->next_ = nullptr;
      h = next;
    }
  }
  windows_.clear();
  delete filter_;
}

CSubclassWnd* CSubclassWndMap::FirstHook(QObject* window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : it->second.first;
}

bool CSubclassWndMap::Add(CSubclassWnd* hook, QObject* window) {
  // An event filter only sees events of objects on its own thread.
  if (window->thread() != filter_->thread()) return false;
  // The filter and the destroyed connection are set up only for a window's first hook, so a second
  // hook does not install the filter twice.
  auto [it, isNew] = windows_.try_emplace(window);
  if (isNew) {
    window->installEventFilter(filter_);
    it->second.destroyed =
        QObject::connect(window, &QObject::destroyed, filter_, [this, window] { RemoveAll(window); });
  }
  // Pushed at the head, so the hook installed last sees events first.
  hook->next_ = it->second.first;
  hook->hookedWindow_ = window;
  it->second.first = hook;
  return true;
}

void CSubclassWndMap::Remove(CSubclassWnd* hook) {
  QObject* window = hook->hookedWindow_;
  auto it = windows_.find(window);
  if (it != windows_.end()) {
    CSubclassWnd** link = &it->second.first;
    while (*link && *link != hook) link = &(*link)->next_;
    if (*link) *link = hook->next_;
    // An emptied chain loses its filter, connection and map entry, so FirstHook then returns null
    // for that window.
    if (!it->second.first) {
      window->removeEventFilter(filter_);
      QObject::disconnect(it->second.destroyed);
      windows_.erase(it);
    }
  }
  hook->hookedWindow_ = nullptr;
  hook->next_ = nullptr;
}

void CSubclassWndMap::RemoveAll(QObject* window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // The window is being destroyed and takes its filter list with it.
  QObject::disconnect(it->second.destroyed);
  // Each hook is reset so that its later InstallHook or destructor does not try to remove it from
  // a window that is gone.
  for (CSubclassWnd* h = it->second.first; h;) {
    CSubclassWnd* next = h->next_;
    h->hookedWindow_ = nullptr;
    h->next_ = nullptr;
    h = next;
  }
  windows_.erase(it);
}

bool CSubclassWndMap::Dispatch(QObject* window, QEvent* event) {
  CSubclassWnd* first = FirstHook(window);
  return first ? first->OnHookedMessage(window, event) : false;
}

CSubclassWnd::~CSubclassWnd() { InstallHook(nullptr); }

bool CSubclassWnd::InstallHook(QObject* window) {
  // An unhooked hook given null has nothing to do; this covers destroying a hook that was never
  // installed.
  if (!hookedWindow_ && !window) return true;
  CSubclassWndMap& map = CSubclassWndMap::Instance();
  if (hookedWindow_) map.Remove(this);
  return window ? map.Add(this, window) : true;
}

bool CSubclassWnd::OnHookedMessage(QObject* window, QEvent* event) {
  return next_ ? next_->OnHookedMessage(window, event) : false;
}

}  // namespace tolvar
