// The single-instance rule: one copy of the program per user.  The first
// copy holds a lock file and listens on a local socket (both in the user's
// temporary folder, the socket open to this user only); a later copy finds
// the lock taken, asks the first copy to show itself and ends.  A lock left
// by a killed copy is recognised as stale and taken over.
// Thread-safety: UI thread only.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class TSingleInstance : public QObject {
  Q_OBJECT

 public:
  // `name` names the lock file and the socket; by default per user.
  explicit TSingleInstance(QString name = DefaultName(), QObject* parent = nullptr);
  ~TSingleInstance() override;

  static QString DefaultName();

  // Takes the lock.  Returns true for the first copy; false when another
  // copy holds it (that copy has then been asked to show itself, when it
  // could be reached within a few seconds).  Needs no event loop.
  bool Claim();
  // Starts listening for other copies (first copy, after Claim).
  // Needs the application object.
  bool Listen();

 signals:
  // Another copy asked this one to show itself.
  void ShowRequested();

 private:
  void Notify();
  void OnNewConnection();

  QString FName;
  std::unique_ptr<QLockFile> FLock;
  QLocalServer* FServer = nullptr;
};
