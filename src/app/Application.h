#pragma once

#include <QApplication>
#include <QFont>
#include <QPoint>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QDialog;
class QHBoxLayout;

namespace kelvane {

// The application object. Errors leaving an event handler end that handler only: their message is shown
// in a message box titled with the application's name, and the event loop goes on.
class Application : public QApplication {
public:
    using Presenter = std::function<void(const QString& message)>;
    // Answers a question: true for the button named yes, false for "Abbrechen" (or the close box).
    using Asker = std::function<bool(const QString& question, const QString& yes)>;

    Application(int& argc, char** argv);

    // The German refusal of an argument the program does not know (it takes --help, --version and Qt's own
    // options such as -platform NAME or -style NAME), or nothing when every argument is known.
    static std::optional<QString> RefusedArgument(const QStringList& arguments);

    bool notify(QObject* receiver, QEvent* event) override;

    // Runs one event handler; an error it raises is shown and does not travel further.
    static void RunHandler(const std::function<void()>& handler);

    // Shows an error message the way every handler's failure is shown.
    static void ShowError(const QString& message);

    // Shows a notice (no error) in a message box titled with the application's name, through the same presenter.
    static void ShowNotice(const QString& message);

    // Asks before a change that cannot be taken back by a click: the question, a button named yes, and
    // "Abbrechen" (the default, so Return does not confirm by accident).
    static bool Ask(const QString& question, const QString& yes);

    // Shows an error like ShowError, with detail below it and a button named action beside "OK" (a failed
    // connection offers "Server …"); true when the user chose the action.
    static bool OfferAfterError(const QString& message, const QString& detail, const QString& action);
    // Tests take or leave such offers (given detail and action) instead of a message box; messages still go to
    // the presenter. An empty taker restores the message box.
    static void SetOfferTaker(Asker taker);

    // Tests answer questions instead of showing boxes; an empty asker restores the message box.
    static void SetAsker(Asker asker);

    // Completes an install that a dead process left half renamed in target, and tells the user when it did.
    static void CompleteInterruptedInstall(const QString& target);

    // The font every window uses: Tahoma, 11 pixels high (another face stands in where Tahoma is missing).
    static QFont WindowFont();

    // Tests capture messages instead of showing boxes; an empty presenter restores the message box.
    static void SetPresenter(Presenter presenter);

    // Return and Enter press the button while it has the focus, as Space does (users of the platform these
    // windows imitate expect it).
    static void PressOnReturn(QPushButton* button);

    // The row of a small dialog's "OK" (the default, accepting) and "Abbrechen" (rejecting, also on Return once it
    // has the focus), right-aligned; the buttons are made as children of dialog.
    static QHBoxLayout* OkCancelRow(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel);

    // Gives a resizable window the size it opens with, wanted cut down to the available area of the screen under
    // center (else the primary one) less room for the frame the window manager adds, and centres it on center
    // inside that area, so that no part of it, its buttons included, lies off screen.
    static void OpenWithin(QWidget* window, const QSize& wanted, const QPoint& center);
};

}  // namespace kelvane
