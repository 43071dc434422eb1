#include "app/qt_translations.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

namespace cuewright {

bool load_qt_translations(QCoreApplication& application) {
    const QLocale locale = QLocale::system();
    // Qt would still follow LANGUAGE under the C locale, which gettext programs ignore there.
    if (locale.language() == QLocale::C) {
        return false;
    }
    auto translator = std::make_unique<QTranslator>();
    // Tries each of the user's languages in turn (de_DE, then de, ...).
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    translator->setParent(&application);
    return QCoreApplication::installTranslator(translator.release());
}

}  // namespace cuewright
