#include "setuptool/Unit1.h"

#include <QMessageBox>
#include <QShowEvent>
#include <cstdio>
#include <utility>

#include "setuptool/uDefaultConnectionDef.h"

namespace {

// The window's place and outer size on the screen, and the label's place.
constexpr int kLeft = 457;
constexpr int kTop = 292;
constexpr int kOuterWidth = 533;
constexpr int kOuterHeight = 257;
constexpr int kLabelLeft = 144;
constexpr int kLabelTop = 104;
constexpr int kTimerInterval = 1200;

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TForm1::TForm1(Options options, QWidget* parent) : QWidget(parent), FOptions(std::move(options)) {
  setWindowTitle(QStringLiteral("设置数据库"));
  // Until the frame is known the client area takes the outer size;
  // FitFrame corrects it once the window is shown.
  resize(kOuterWidth, kOuterHeight);
  move(kLeft, kTop);

  Label1 = new QLabel(QStringLiteral("正在设置数据库，请稍等。。。。。。"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->move(kLabelLeft, kLabelTop);
  Label1->adjustSize();

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(kTimerInterval);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  FormCreate();

  if (FOptions.Headless) {
    std::fprintf(stdout, "%s\n", Label1->text().toStdString().c_str());
    std::fflush(stdout);
  }
  // Started only now: a timer running while the error box waits would
  // close the window before it was ever shown.
  Timer1->start();
}

void TForm1::FormCreate() {
  tarvel::Result<std::string> password = ReadAccessPassword(FOptions.Folder);
  if (!password.ok()) {
    FWriteFailed = true;
    FConnectionDefPath = FindConnectionDefFile(FOptions.Folder);
    ShowErrorBox(password.message());
    return;
  }
  tarvel::Status s = WriteDefaultConnectionDef(FOptions.Folder, *password, &FConnectionDefPath);
  if (!s.ok()) {
    FWriteFailed = true;
    ShowErrorBox(s.message());
  }
}

void TForm1::Timer1Timer() { close(); }

void TForm1::ShowErrorBox(const std::string& message) {
  std::string text = message;
  // The last character's code: for UTF-8 the lead byte of any character
  // other than ASCII is above '.', as its code is.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  const QString caption = QStringLiteral("Ostrel");
  if (FOptions.ErrorBox) {
    FOptions.ErrorBox(caption, Q(text));
  } else if (FOptions.Headless) {
    std::fprintf(stderr, "Ostrel: %s\n", text.c_str());
    std::fflush(stderr);
  } else {
    QMessageBox box(QMessageBox::Critical, caption, Q(text), QMessageBox::Ok);
    box.exec();
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The window manager adds the frame after the window is mapped.
  QTimer::singleShot(0, this, &TForm1::FitFrame);
}

void TForm1::FitFrame() {
  const QRect frame = frameGeometry();
  const QRect client = geometry();
  const int dw = frame.width() - client.width();
  const int dh = frame.height() - client.height();
  if (dw <= 0 && dh <= 0) return;
  resize(kOuterWidth - dw, kOuterHeight - dh);
  move(kLeft, kTop);
}
