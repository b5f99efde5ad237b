/*
 * Makes every event handler's failure a shown message instead of a stop of the event loop: notify
 * wraps each dispatch in RunHandler, which catches Error, std::bad_alloc and std::exception and
 * hands their text to ShowError. Messages, questions and offers go through three hooks kept in
 * function-local statics (presenter, asker, offer taker); while a hook is empty, a QMessageBox
 * titled with the application name and parented to the active modal widget, else the active
 * window, stands in. A Set call replaces a hook for every later call. The rest are window helpers:
 * the OK/Abbrechen row, Return pressing a focused button, and placing a window on screen.
 */
#include "Application.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>

#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <algorithm>
#include <exception>

#include "base/Error.h"
#include "core/records/InstallJournal.h"

namespace kelvane {

namespace {

// Default-constructed, so it stays empty, and ShowError, ShowNotice and OfferAfterError fall back
// to message boxes, until SetPresenter fills it.
Application::Presenter& CurrentPresenter() {
    static Application::Presenter presenter;
    return presenter;
}

Application::Asker& CurrentAsker() {
    static Application::Asker asker;
    return asker;
}

// Kept apart from the asker: a presenter set without a taker makes OfferAfterError decline every
// offer.
Application::Asker& CurrentOfferTaker() {
    static Application::Asker taker;
    return taker;
}

// An open modal dialog is preferred as parent so the box stacks above it; with neither a modal
// widget nor an active window the parent is null.
void ShowMessageBox(const QString& message, QMessageBox::Icon icon = QMessageBox::Critical) {
    QMessageBox box(
        icon, QApplication::applicationName(), message, QMessageBox::Ok,
        QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow());
    box.exec();
}

// Clicks the button it watches when Return or Enter reaches it.
class ReturnPresses : public QObject {
public:
    using QObject::QObject;
    // Consumes only Return or Enter on an enabled push button, after clicking it; every other
    // event, key or watched object passes on unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
        auto* button = qobject_cast<QPushButton*>(watched);
        if (!button || !button->isEnabled()) return false;
        button->click();
        return true;
    }
};

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // The name set here is the title of every message box this file shows.
    setApplicationName(QStringLiteral("Kelvane"));
    // The project's icon, drawn from its SVG at build time in the sizes title bars and task bars ask for.
    QIcon icon;
    // Each size is registered with its own PNG resource, so the icon picks the closest file for a
    // title bar or task bar.
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/org.kelvane.Kelvane-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);
}

// The first argument that is not known is refused and the scan stops there. For "--style=fusion",
// mid(1) gives "-style=fusion" and section gives "-style", which is in withValue; the "=" means no
// next argument is skipped. For "-style fusion" the ++i skips "fusion".
std::optional<QString> Application::RefusedArgument(const QStringList& arguments) {
    // Qt's own options, as QGuiApplication and QApplication read them; those in the first list take a value.
    static const QStringList withValue = {QStringLiteral("-platform"),        QStringLiteral("-platformpluginpath"),
                                          QStringLiteral("-platformtheme"),   QStringLiteral("-plugin"),
                                          QStringLiteral("-qwindowgeometry"), QStringLiteral("-qwindowicon"),
                                          QStringLiteral("-qwindowtitle"),    QStringLiteral("-style"),
                                          QStringLiteral("-stylesheet"),      QStringLiteral("-display"),
                                          QStringLiteral("-geometry"),        QStringLiteral("-title"),
                                          QStringLiteral("-session")};
    static const QStringList alone = {QStringLiteral("-reverse"), QStringLiteral("-widgetcount"),
                                      QStringLiteral("-nograb"), QStringLiteral("-dograb"), QStringLiteral("-sync")};
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h") ||
            argument == QLatin1String("--version") || argument == QLatin1String("-V") || alone.contains(argument))
            continue;
        // Qt takes "-style=fusion" as well as "-style fusion", and "--style" like "-style".
        const QString name =
            (argument.startsWith(QLatin1String("--")) ? argument.mid(1) : argument).section(u'=', 0, 0);
        if (withValue.contains(name)) {
            // A value-taking option given last with no value moves i past the end, so the loop
            // ends and nothing is refused.
            if (!argument.contains(u'=')) ++i;
            continue;
        }
        return argument.startsWith(u'-')
                   ? QStringLiteral(
                         "kelvane: unbekannte Option \u201e%1\u201c. Kelvane kennt nur --help und "
                         "--version; Ziel, Plattform und Server stehen im Fenster und in Kelvane.ini "
                         "(ohne Fenster: kelvane-cli).")
                         .arg(argument)
                   : QStringLiteral(
                         "kelvane: unerwartetes Argument \u201e%1\u201c. Kelvane nimmt keine Dateien "
                         "oder Verzeichnisse an; das Ziel-Verzeichnis steht im Fenster (ohne Fenster: "
                         "kelvane-cli).")
                         .arg(argument);
    }
    return std::nullopt;
}

bool Application::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    // When the handler throws, handled stays false, so the event counts as not handled.
    RunHandler([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

// std::bad_alloc must be caught before std::exception, from which it derives; otherwise its what()
// text would be shown instead of the German message. Exceptions not derived from std::exception
// pass through.
void Application::RunHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const Error& error) {
        ShowError(error.message());
    } catch (const std::bad_alloc&) {
        ShowError(QStringLiteral("Zu wenig Arbeitsspeicher."));
    } catch (const std::exception& error) {
        ShowError(QString::fromLocal8Bit(error.what()));
    }
}

void Application::ShowError(const QString& message) {
    if (CurrentPresenter())
        CurrentPresenter()(message);
    else
        ShowMessageBox(message);
}

QHBoxLayout* Application::OkCancelRow(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel) {
    ok = new QPushButton(QStringLiteral("OK"), dialog);
    ok->setDefault(true);
    cancel = new QPushButton(QStringLiteral("Abbrechen"), dialog);
    // Not auto-default, so Return goes to OK unless Abbrechen has the focus, where PressOnReturn
    // clicks it.
    cancel->setAutoDefault(false);
    PressOnReturn(cancel);
    // accept is virtual, so a subclass's override, such as TServerDialog::accept, runs on the
    // click.
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);  // a dialog's own accept, if it has one
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

void Application::PressOnReturn(QPushButton* button) {
    // The filter is the button's child and is deleted with it.
    button->installEventFilter(new ReturnPresses(button));
}

// Example: area 1920x1040 at (0,0), wanted 1200x900, center (1800,500). The size stays 1200x900,
// within 1904x992. Centred, the left edge lies near 1200, but it is clamped to at most 1903+1-1200
// = 704; the top, 50, already lies within 0..92.
void Application::OpenWithin(QWidget* window, const QSize& wanted, const QPoint& center) {
    // The title bar and borders are not known before the window is shown; this leaves room for the usual ones.
    constexpr QSize kFrameAllowance(16, 48);
    const QScreen* screen = QGuiApplication::screenAt(center);
    if (!screen) screen = QGuiApplication::primaryScreen();
    // With no screen reported at all, only the size is set and the position is left to the window
    // system.
    if (!screen) {
        window->resize(wanted);
        return;
    }
    const QRect area = screen->availableGeometry();
    // The minimum size hint is applied after the bound, so it wins and the window can still be
    // larger than the area.
    const QSize size = wanted.boundedTo(area.size() - kFrameAllowance).expandedTo(window->minimumSizeHint());
    window->resize(size);
    QRect placed(QPoint(0, 0), size);
    placed.moveCenter(center);
    const QRect inside = area.adjusted(0, 0, -kFrameAllowance.width(), -kFrameAllowance.height());
    // std::max keeps the clamp's upper bound at or above its lower bound when the window is wider
    // than the area, so such a window is placed at the left edge.
    placed.moveLeft(
        std::clamp(placed.left(), inside.left(), std::max(inside.left(), inside.right() + 1 - size.width())));
    placed.moveTop(std::clamp(placed.top(), inside.top(), std::max(inside.top(), inside.bottom() + 1 - size.height())));
    window->move(placed.topLeft());
}

void Application::ShowNotice(const QString& message) {
    if (CurrentPresenter())
        CurrentPresenter()(message);
    else
        ShowMessageBox(message, QMessageBox::Information);
}

void Application::CompleteInterruptedInstall(const QString& target) {
    const int completed = RecoverInterruptedInstall(target);
    // A count of zero shows nothing.
    if (completed > 0) ShowNotice(RecoveredInstallMessage(target, completed));
}

bool Application::Ask(const QString& question, const QString& yes) {
    // With an asker set, its answer is returned and no box is shown.
    if (CurrentAsker()) return CurrentAsker()(question, yes);
    QMessageBox box(
        QMessageBox::Question, QApplication::applicationName(), question, QMessageBox::NoButton,
        QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow());
    QPushButton* confirm = box.addButton(yes, QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole);
    // Abbrechen is both default and escape button, so Return, Escape and the close box all give
    // false, because only a click on confirm returns true.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == confirm;
}

bool Application::OfferAfterError(const QString& message, const QString& detail, const QString& action) {
    // With a presenter set, the box is never shown even if no taker exists; the taker gets detail
    // and action, not the message.
    if (CurrentPresenter()) {
        CurrentPresenter()(message);
        return CurrentOfferTaker() && CurrentOfferTaker()(detail, action);
    }
    QMessageBox box(
        QMessageBox::Critical, QApplication::applicationName(), message, QMessageBox::Ok,
        QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow());
    box.setInformativeText(detail);
    QPushButton* chosen = box.addButton(action, QMessageBox::ActionRole);
    // OK stays the default, so Return does not take the action.
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() == chosen;
}

void Application::SetOfferTaker(Asker taker) {
    CurrentOfferTaker() = std::move(taker);
}

void Application::SetAsker(Asker asker) {
    CurrentAsker() = std::move(asker);
}

QFont Application::WindowFont() {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    return font;
}

void Application::SetPresenter(Presenter presenter) {
    // One presenter serves ShowError, ShowNotice and OfferAfterError alike.
    CurrentPresenter() = std::move(presenter);
}

}  // namespace kelvane
