#include "app/show_in_file_manager.hpp"

#include <QtGlobal>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <filesystem>

#ifdef Q_OS_MACOS
#include <QFile>
#include <QProcess>
#else
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>
#endif

namespace cuewright {

std::string file_uri(std::string_view path) {
    const QByteArray bytes(path.data(), static_cast<qsizetype>(path.size()));
    return "file://" + bytes.toPercentEncoding("/").toStdString();
}

#ifdef Q_OS_MACOS

void show_in_file_manager(const std::string& path) {
    // open(1) asks the Finder, which runs anyway, and ends; it is not waited for.
    QProcess::startDetached(QStringLiteral("/usr/bin/open"),
                            {QStringLiteral("-R"), QFile::decodeName(path.c_str())});
}

#else

namespace {

constexpr const char* FILE_MANAGER_SERVICE = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";

// Whether a program on the bus has the file manager's name, or the bus would start one that
// has it (Nautilus, say, which often does not run until it is asked for).
bool file_manager_on(const QDBusConnection& bus) {
    const QDBusConnectionInterface* daemon = bus.interface();
    if (daemon == nullptr) {
        return false;
    }
    const QString name = QString::fromLatin1(FILE_MANAGER_SERVICE);
    return daemon->isServiceRegistered(name).value() ||
           daemon->activatableServiceNames().value().contains(name);
}

// Asks the file manager to show the item at uri, selected; false when the call could not be
// sent. No reply is asked for, so that a file manager that the bus has yet to start is not
// waited for.
bool ask_file_manager(const QDBusConnection& bus, const std::string& uri) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(FILE_MANAGER_SERVICE), QString::fromLatin1(FILE_MANAGER_PATH),
        QString::fromLatin1(FILE_MANAGER_SERVICE), QStringLiteral("ShowItems"));
    // The items, and no startup notification id.
    call << QStringList{QString::fromStdString(uri)} << QString();
    if (!bus.send(call)) {
        return false;
    }
    // send() only queues the call. The bus takes a connection's messages in order, so once it
    // has answered a question sent after the call, it has the call too, and delivers it even
    // after this program has ended.
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    return bus.call(ping).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

void show_in_file_manager(const std::string& path) {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && file_manager_on(bus) && ask_file_manager(bus, file_uri(path))) {
        return;
    }
    // Qt starts the opener detached, so that it is not this program's child.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(file_uri(folder))));
}

#endif

}  // namespace cuewright
