// Balloons as desktop notifications (org.freedesktop.Notifications), one at a time: the next
// one replaces the one shown, and an empty text closes it, as an empty balloon text does on
// the icon. Calls never wait for the server; while one is under way the newest request waits
// its turn, so that a replacement always knows the id it replaces.
#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <optional>

namespace qz::toolkit {

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);

  // Shows text under title in place of the last one; an empty text closes the last one.
  void show(const QString& title, const QString& text);
  void close() { show(QString(), QString()); }
  // Closes the shown one before returning (at the end of the program), waiting up to 1 s.
  void closeNow();
  // A notice apart from the balloons (it neither replaces nor is replaced).
  void notice(const QString& title, const QString& text);
  // A notification server answers on the bus.
  bool serverPresent() const;
  uint shownId() const { return shownId_; }

 private slots:
  void onClosed(uint id, uint reason);

 private:
  struct Request {
    QString title, text;
  };
  void send(const Request& r);

  QDBusConnection bus_;
  uint shownId_ = 0;
  bool busy_ = false;
  std::optional<Request> waiting_;
};

}  // namespace qz::toolkit
