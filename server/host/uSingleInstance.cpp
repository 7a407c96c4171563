#include "server/host/uSingleInstance.h"

#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

namespace {
constexpr char kShowRequest[] = "show\n";
}

TSingleInstance::TSingleInstance(QString name, QObject* parent)
    : QObject(parent), FName(std::move(name)) {}

TSingleInstance::~TSingleInstance() = default;

QString TSingleInstance::DefaultName() {
  return QStringLiteral("TarvelServer-%1").arg(static_cast<qulonglong>(getuid()));
}

bool TSingleInstance::Claim() {
  FLock = std::make_unique<QLockFile>(QDir::tempPath() + "/" + FName + ".lock");
  // Only a dead owner makes a lock stale, never its age.
  FLock->setStaleLockTime(0);
  if (FLock->tryLock(0)) return true;
  if (FLock->error() != QLockFile::LockFailedError) {
    // The lock cannot be used at all (no temporary folder, ...): run
    // rather than refuse to start.
    FLock.reset();
    return true;
  }
  FLock.reset();
  Notify();
  return false;
}

void TSingleInstance::Notify() {
  // The first copy may still be starting: try for a few seconds.
  QDeadlineTimer deadline(5000);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(FName);
    if (socket.waitForConnected(500)) {
      socket.write(kShowRequest);
      socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
      return;
    }
    QThread::msleep(100);
  }
}

bool TSingleInstance::Listen() {
  FServer = new QLocalServer(this);
  FServer->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock, so a socket left behind is a killed copy's.
  QLocalServer::removeServer(FName);
  if (!FServer->listen(FName)) return false;
  connect(FServer, &QLocalServer::newConnection, this, &TSingleInstance::OnNewConnection);
  return true;
}

void TSingleInstance::OnNewConnection() {
  while (QLocalSocket* socket = FServer->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // The only request is "show"; anything else, or more than a line, is
      // ignored and the socket closed.
      QByteArray line = socket->readLine(64);
      if (line == kShowRequest) emit ShowRequested();
      if (socket->bytesAvailable() > 0 || line.size() >= 63) socket->abort();
    });
  }
}
