// Qt's own texts (dialog buttons and labels) in the language of the desktop.
#pragma once

class QCoreApplication;

namespace cuewright {

// Installs on application Qt's translation for the system locale's language (qtbase_<lang>.qm
// from Qt's translations folder) and tells whether one was installed. Under the C or POSIX
// locale nothing is loaded, whatever LANGUAGE says. The program's own texts are not
// translated.
bool load_qt_translations(QCoreApplication& application);

}  // namespace cuewright
