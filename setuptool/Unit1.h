// Ostrel's one window TForm1: writing the default connection file as it is
// created, a one-line notice, and a timer that closes it after 1200 ms.
// Thread-safety: a Qt widget; used only on the GUI thread.
#pragma once

#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    // The program folder, with a trailing "/": where Ostrel.ini is read and
    // the connection file written.
    std::string Folder;
    // No display: the notice goes to standard output, errors to standard
    // error, and no box waits for a click.
    bool Headless = false;
    // Shows the error box; empty: a modal QMessageBox (or standard error
    // when headless).  Tests set it.
    std::function<void(const QString& caption, const QString& text)> ErrorBox;
  };

  // Builds the window and runs FormCreate; Timer1 runs from the end of the
  // creation, after any error box has been dismissed.
  explicit TForm1(Options options, QWidget* parent = nullptr);
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // True when FormCreate could not write the connection file.
  bool WriteFailed() const { return FWriteFailed; }
  // The full path of the connection file (set by FormCreate).
  const std::string& ConnectionDefPath() const { return FConnectionDefPath; }

  QLabel* Label1;
  QTimer* Timer1;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Writes the connection file; a failure is shown in the error box.
  void FormCreate();
  // Closes the window, which ends the program.
  void Timer1Timer();
  // The platform's error box: the program's title, the error icon, the
  // message with a full stop added.
  void ShowErrorBox(const std::string& message);
  // Keeps the outer (frame) size at 533 x 257 once the frame is known.
  void FitFrame();

  Options FOptions;
  bool FWriteFailed = false;
  std::string FConnectionDefPath;
};
