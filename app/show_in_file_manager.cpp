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

// How long the file manager's answer is waited for, in milliseconds. A file manager that does
// not run yet (Nautilus quits with its last window, and the bus starts it again when it is
// called) answers once it has started: a second or two, a few on a slow disk's cold start.
// The bus hands the call only to a file manager that takes its name while this program is
// still connected, so the wait has to cover that start; past ten seconds the user, who sees
// nothing of ours meanwhile, is better served by the folder opened another way than by a
// hidden process that waits on (D-Bus's own default would be 25 s).
constexpr int FILE_MANAGER_WAIT_MS = 10'000;

// Asks the file manager to show the item at uri, selected, and waits for its answer; false
// when there is none in time or the answer is an error (no program has the name, the bus
// could not start the one that would, or it does not know the method).
bool file_manager_showed(const QDBusConnection& bus, const std::string& uri) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(FILE_MANAGER_SERVICE), QString::fromLatin1(FILE_MANAGER_PATH),
        QString::fromLatin1(FILE_MANAGER_SERVICE), QStringLiteral("ShowItems"));
    // The items, and no startup notification id.
    call << QStringList{QString::fromStdString(uri)} << QString();
    // The wait runs the event loop, so that what is still queued for the window system goes
    // out and no window of ours is left on screen meanwhile: through a plain blocking wait, a
    // box that is hidden but not yet destroyed stays on a Wayland screen until the answer.
    return bus.call(call, QDBus::BlockWithGui, FILE_MANAGER_WAIT_MS).type() ==
           QDBusMessage::ReplyMessage;
}

}  // namespace

void show_in_file_manager(const std::string& path) {
    if (file_manager_showed(QDBusConnection::sessionBus(), file_uri(path))) {
        return;
    }
    // Qt starts the opener detached, so that it is not this program's child.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(file_uri(folder))));
}

#endif

}  // namespace cuewright
