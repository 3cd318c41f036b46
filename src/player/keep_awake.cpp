// The freedesktop screen-saver inhibition over D-Bus.
#include "player/keep_awake.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <memory>

namespace player {

namespace {

constexpr int kCallTimeoutMs = 500;  // the UI thread must not hang on a slow bus

std::unique_ptr<QDBusInterface> ScreenSaver() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus, Hold does nothing and held_ stays false.
  if (!bus.isConnected()) return nullptr;
  auto iface = std::make_unique<QDBusInterface>("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                "org.freedesktop.ScreenSaver", bus);
  // isValid() is false when no service answers on that name.
  if (!iface->isValid()) return nullptr;
  iface->setTimeout(kCallTimeoutMs);
  return iface;
}

}  // namespace

void KeepAwake::Hold() {
  if (held_) return;
  auto iface = ScreenSaver();
  if (!iface) return;
  // Inhibit takes an application name and a reason and answers with a cookie, which UnInhibit
  // needs later.
  QDBusReply<uint32_t> reply = iface->call("Inhibit", "Parlivox", "Playing media");
  // A failed call leaves held_ false, so the next Hold tries again.
  if (!reply.isValid()) return;
  cookie_ = reply.value();
  held_ = true;
}

void KeepAwake::Release() {
  if (!held_) return;
  // held_ is cleared first, so a failing or missing UnInhibit is not retried; its reply is not
  // checked.
  held_ = false;
  if (auto iface = ScreenSaver()) iface->call("UnInhibit", cookie_);
}

}  // namespace player
