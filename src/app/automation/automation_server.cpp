#include "app/automation/automation_server.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QSet>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>

#include "app/automation/automation_proxy.h"

namespace tolvar {

// Qt hands this object every call to its path, on the thread that made it
// (the UI thread), except the Peer calls that the bus library answers itself.
class AutomationServer::Bus final : public QDBusVirtualObject {
 public:
  explicit Bus(const QDBusConnection& bus)
      : connection(bus), watcher(QString(), bus, QDBusServiceWatcher::WatchForUnregistration) {
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &watcher,
                     [this](const QString& client) { Leave(client); });
  }

  QString introspect(const QString&) const override { return QString::fromStdString(InterfaceXml()); }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    Hold(message.service());
    const QString interface = message.interface();
    if (interface == QLatin1String("org.freedesktop.DBus.Properties")) {
      // Qt would deny that the interface exists: it has no properties.
      if (message.arguments().value(0).toString() != QLatin1String(kAutomationInterface)) return false;
      if (message.member() == QLatin1String("GetAll")) {
        Reply(message, message.createReply(QVariant::fromValue(QVariantMap())));
      } else {
        Reply(message, message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                QStringLiteral("The object has no properties")));
      }
      return true;
    }
    if (interface == QLatin1String(kAutomationInterface) || interface.isEmpty()) {
      Reply(message,
            message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("The object has no methods")));
      return true;
    }
    return false;  // Introspectable: Qt answers with introspect()
  }

  void Hold(const QString& client) {
    if (client.isEmpty() || holders.contains(client)) return;
    holders.insert(client);
    watcher.addWatchedService(client);
    // The watch is in place now; a client that left before it would
    // otherwise hold the object for ever.
    if (!connection.interface()->isServiceRegistered(client).value()) {
      Leave(client);
      return;
    }
    if (!proxy) proxy = std::make_unique<CZRVuzaradUZDlgAutoProxy>(mainDialog);
  }

  void Leave(const QString& client) {
    if (!holders.remove(client)) return;
    watcher.removeWatchedService(client);
    if (!holders.isEmpty()) return;
    proxy.reset();
    if (waiting) waiting->quit();
  }

  void Reply(const QDBusMessage& call, const QDBusMessage& reply) {
    if (call.isReplyRequired()) connection.send(reply);
  }

  QDBusConnection connection;
  QDBusServiceWatcher watcher;
  QSet<QString> holders;
  std::unique_ptr<CZRVuzaradUZDlgAutoProxy> proxy;
  CZRVuzaradUZDlg* mainDialog = nullptr;
  QEventLoop* waiting = nullptr;
  bool ownsName = false;
};

AutomationServer::AutomationServer(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}

AutomationServer::~AutomationServer() {
  if (bus_->ownsName) bus_->connection.unregisterService(QLatin1String(kAutomationBusName));
  bus_->connection.unregisterObject(QLatin1String(kAutomationObjectPath));
  bus_->proxy.reset();
}

void AutomationServer::SetMainDialog(CZRVuzaradUZDlg* dialog) { bus_->mainDialog = dialog; }

void AutomationServer::WaitForRelease() {
  if (!bus_->proxy) return;
  QEventLoop loop;
  bus_->waiting = &loop;
  // Clients cannot be seen to leave a bus that has gone away.
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [this] {
    if (bus_->connection.isConnected()) return;
    const QSet<QString> holders = bus_->holders;
    for (const QString& client : holders) bus_->Leave(client);
  });
  check.start(1000);
  loop.exec();
  bus_->waiting = nullptr;
}

std::unique_ptr<AutomationServer> StartAutomation(const AutomationStart& start) {
  if (!start.serve) return nullptr;
  auto off = [](const QString& why) {
    std::fprintf(stderr, "Automation is off (%s); going on without it.\n", qPrintable(why));
    return nullptr;
  };
  QDBusConnection connection = QDBusConnection::sessionBus();
  if (!connection.isConnected()) return off("no session bus: " + connection.lastError().message());
  // The object first: the bus hands a waiting client's call over as soon as
  // the name is ours.
  auto bus = std::make_unique<AutomationServer::Bus>(connection);
  if (!connection.registerVirtualObject(QLatin1String(kAutomationObjectPath), bus.get(),
                                        QDBusConnection::SingleNode)) {
    return off(QStringLiteral("cannot serve %1").arg(QLatin1String(kAutomationObjectPath)));
  }
  std::unique_ptr<AutomationServer> server(new AutomationServer(std::move(bus)));
  if (!connection.registerService(QLatin1String(kAutomationBusName))) {
    return off(QStringLiteral("the bus name %1 is taken").arg(QLatin1String(kAutomationBusName)));
  }
  server->bus_->ownsName = true;
  return server;
}

}  // namespace tolvar
