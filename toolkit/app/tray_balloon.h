// The balloon at the XEmbed tray icon: one window, made once and shown again with each text.
// Qt's own balloon is a new window with its own palette and icons every time, and each one
// leaves a little behind (picture keys, records of the X11 requests it made) in a program
// that shows thousands of them.
#pragma once
#include <QTimer>
#include <QWidget>

class QLabel;

namespace qz::toolkit {

class TrayBalloon : public QWidget {
 public:
  TrayBalloon();

  // Shows title and text next to the icon at anchor (global coordinates; empty: the corner
  // of the screen where trays usually sit) for 10 s, in place of the balloon on screen.
  // An empty title and text take the balloon away.
  void showMessage(const QString& title, const QString& text, const QIcon& icon, const QRect& anchor);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void place(const QRect& anchor);
  void expire();

  QLabel* picture_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* text_ = nullptr;
  qint64 iconKey_ = 0;
  QTimer timer_;
};

}  // namespace qz::toolkit
