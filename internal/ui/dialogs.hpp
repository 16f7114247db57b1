#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/error.hpp"

class QWidget;

namespace velmoras::ui {

// The LUKS passphrase used when the user leaves the passphrase empty lives in
// the application's preference store under this key; the value below stands
// in when the key is absent or empty.
inline constexpr char kDefaultLUKSPassphraseKey[] = "remaster/default_luks_passphrase";
inline constexpr char kDefaultLUKSPassphrase[] = "marigolds";

// The passphrase an empty LUKS entry stands for, as stored now; never empty.
std::string defaultLUKSPassphrase();

// True when a privileged run must ask for the administrator password: not
// root, sudo installed, and `sudo -n true` fails. Blocks until the probe has
// exited.
bool needsSudoPassword();

// True when a run without the password could not elevate at all: sudo wants
// one and pkexec is missing. Blocks like needsSudoPassword.
bool onlySudoWithPassword();

// Starts xdg-open on `path` without waiting for it; the opener's own outcome
// is never looked at.
platform::Status openDirectory(const std::string& path);
// Opens a web address in the desktop's browser, the same way; an address that
// does not parse opens nothing, and the outcome is not reported.
void openWebPage(const QString& address);

// Runs `fn` on the GUI thread once `window` is on screen (its first expose),
// when the window system has placed it: a dialog opened then is centred over
// it. Call before the window is shown.
void whenShown(QWidget* window, std::function<void()> fn);

// Message boxes over `parent`: window-modal, non-blocking, deleted once closed.
void showError(QWidget* parent, const QString& text);
void showInfo(QWidget* parent, const QString& title, const QString& text);
// `onYes` runs only when the user answers Yes.
void showConfirm(QWidget* parent, const QString& title, const QString& text, std::function<void()> onYes);

// The dialogs below return at once; their callbacks run later on the GUI
// thread, only after the confirm button and passed checks. The dialog is gone
// by then: a failed check shows an error and the user starts over.

// Asks for the administrator password; `onConfirm` gets it exactly as typed.
void showCloneAuthDialog(QWidget* parent, std::function<void(const std::string&)> onConfirm);

// Asks for the LUKS passphrase twice and, when `requireAdminPw`, the
// administrator password. `onConfirm` gets the password ("" without the admin
// row) and the passphrase, the stored default when left empty.
void showEncryptedCloneDialog(QWidget* parent, bool requireAdminPw,
                              std::function<void(const std::string& adminPw, const std::string& pass)> onConfirm);

// The built-in guide to testing and booting the ISO.
void showBootGuideDialog(QWidget* parent);

// Lets the user pick one of `names` (file names inside `nest`, first one
// preselected); `onSelect` gets the chosen name alone.
void showGRUBISOPickerDialog(QWidget* parent, const std::string& nest, const std::vector<std::string>& names,
                             std::function<void(const std::string&)> onSelect);

}  // namespace velmoras::ui
