#include "Application.h"

#include "base/Error.h"
#include "core/InstallJournal.h"

#include <QMessageBox>

#include <exception>

namespace kelvane {

namespace {

Application::Presenter& CurrentPresenter() {
    static Application::Presenter presenter;
    return presenter;
}

void ShowMessageBox(const QString& message, QMessageBox::Icon icon = QMessageBox::Critical) {
    QMessageBox box(
        icon, QApplication::applicationName(), message, QMessageBox::Ok,
        QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow());
    box.exec();
}

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Kelvane"));
}

bool Application::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    RunHandler([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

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

void Application::ShowNotice(const QString& message) {
    if (CurrentPresenter())
        CurrentPresenter()(message);
    else
        ShowMessageBox(message, QMessageBox::Information);
}

void Application::CompleteInterruptedInstall(const QString& target) {
    const int completed = RecoverInterruptedInstall(target);
    if (completed > 0) ShowNotice(RecoveredInstallMessage(target, completed));
}

QFont Application::WindowFont() {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    return font;
}

void Application::SetPresenter(Presenter presenter) { CurrentPresenter() = std::move(presenter); }

}  // namespace kelvane
