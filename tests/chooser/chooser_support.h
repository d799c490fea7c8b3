#pragma once
// Driving the chooser in tests: its file list fills in on a worker thread of
// Qt's file system model, so the tests run the event loop while they wait.
#include <QAbstractItemView>
#include <QEventLoop>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QTest>
#include <QTimer>

#include "chooser/firmware_chooser.h"

namespace tolvar::test {

// Runs the event loop for `ms`, letting it block (and so go idle) in between.
inline void RunIdle(int ms = 50) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

inline int ListedCount(const CMyOpenDlg& dialog) {
  const QAbstractItemView* list = dialog.FileList();
  return list->model()->rowCount(list->rootIndex());
}

// Waits until the file list shows `count` items.
inline bool WaitForListed(const CMyOpenDlg& dialog, int count) {
  return QTest::qWaitFor([&] { return ListedCount(dialog) == count; }, 5000);
}

// The listed item with that file name; invalid when none.
inline QModelIndex ListedItem(const CMyOpenDlg& dialog, const QString& name) {
  const QAbstractItemView* list = dialog.FileList();
  const QModelIndex root = list->rootIndex();
  for (int row = 0; row < list->model()->rowCount(root); ++row) {
    const QModelIndex item = list->model()->index(row, 0, root);
    if (QFileInfo(item.data(QFileSystemModel::FilePathRole).toString()).fileName() == name) return item;
  }
  return {};
}

}  // namespace tolvar::test
