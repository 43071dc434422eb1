// Prints the file dialog's filter pattern, as Qt hands it to GTK's and the portal's choosers,
// for gtk_file_filter_test.py to put to GTK's own matcher.
#include <iostream>

#include "app/qt_dialogs.hpp"

int main() {
    std::cout << cuewright::FILE_DIALOG_PATTERN << '\n';
    return 0;
}
