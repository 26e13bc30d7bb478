#pragma once
// The GTK 3 view of the window system: every window becomes a GTK widget (top-level windows and
// dialogs a GtkWindow with a GtkFixed, edits GtkEntry or GtkTextView, buttons GtkButton,
// GtkCheckButton or GtkRadioButton, lists GtkTreeView, combo boxes GtkComboBoxText, statics
// GtkLabel, progress and trackbars GtkProgressBar and GtkScale, tabs GtkNotebook), placed in
// pixels from dialog units measured with the real font. User input goes back to the window
// system as messages. Message boxes are GtkMessageDialog, choosers GtkFileChooserDialog, pop-up
// menus GtkMenu, the tray GtkStatusIcon or an Ayatana AppIndicator (loaded at run time).
//
// GTK runs on the thread that created the view; window-system calls from other threads are
// carried over to it and wait for it.

#include "ZuWindowView.h"

#include <memory>

// The view, or null when GTK cannot open a display.
std::unique_ptr<ZuWindowView> zuCreateGtkView();
