/*
 * Implements the window-test fixture's helpers: a polling timer that runs a callback from the
 * event loop, even inside modal loops, and the steps that drive the application's windows. SetUp
 * starts the test server and sends the application's messages, questions and offers into the
 * fixture's lists and callbacks. TearDown drops the main window, clears those hooks and stops the
 * server. Each driving step sets up its poll before the click that opens a modal window, because
 * that click returns only once the window has closed; afterwards it deletes any poll that never
 * fired.
 */
#include "guisupport/GuiFixture.h"

#include "Application.h"

#include <QApplication>
#include <QTimer>

namespace kelvane::test {

// The timer's parent is qApp, so it outlives the caller's scope until it fires or is deleted.
QPointer<QTimer> WhenReady(const std::function<bool()>& condition, const std::function<void()>& callback) {
    auto* poll = new QTimer(qApp);
    poll->setInterval(2);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, condition, callback] {
        if (!condition()) return;
        // Stopping before the callback keeps a callback that opens a nested modal loop from being
        // entered again by later timeouts.
        poll->stop();
        poll->deleteLater();
        callback();
    });
    poll->start();
    return poll;
}

QList<QStringList> RowTexts(const TForm2& list) {
    QList<QStringList> rows;
    for (const QTreeWidgetItem* row : list.Rows()) {
        QStringList texts;
        for (int c = 0; c < kColumnCount; ++c) texts << row->text(c);
        rows << texts;
    }
    return rows;
}

QList<bool> RowMarks(const TForm2& list) {
    QList<bool> marks;
    for (const QTreeWidgetItem* row : list.Rows()) marks << (row->checkState(kColumnFile) == Qt::Checked);
    return marks;
}

void GuiFixture::SetUp() {
    server_ = std::make_unique<TestHttpServer>();
    Application::SetPresenter([this](const QString& message) { messages << message; });
    Application::SetAsker([this](const QString& question, const QString& yes) {
        questions << question;
        // With no answer set, every question is refused.
        return answer && answer(question, yes);
    });
    Application::SetOfferTaker([this](const QString& detail, const QString& action) {
        offers << detail;
        return takeOffer && takeOffer(detail, action);
    });
}

void GuiFixture::TearDown() {
    main_.reset();
    Form1 = nullptr;
    Application::SetPresenter({});
    Application::SetAsker({});
    Application::SetOfferTaker({});
    server_->Stop();
}

void GuiFixture::WriteSettings(const QString& extraLines) {
    const QString text = QStringLiteral("[Kelvane]\r\nMirrorHost=%1\r\nUpdateHost=%1\r\n").arg(server_->HostAndPort()) +
                         extraLines;
    exe_.Write(QStringLiteral("Kelvane.ini"), text.toUtf8());
}

TForm1& GuiFixture::CreateMainWindow() {
    main_ = std::make_unique<TForm1>(exe_.Root());
    Form1 = main_.get();
    return *main_;
}

QString GuiFixture::BasePath(int source) {
    // Source 0 uses the hosted path; every other index shares the shorter one.
    return source == 0 ? QStringLiteral("/pub/hosted/client/updater-images/client/")
                       : QStringLiteral("/updater-images/client/");
}

void GuiFixture::ChooseSource(int index, const std::function<void(THostDialog&)>& answerHost) {
    // Every showing of the dialog is answered: accepting or cancelling hides it at once, so a dialog seen visible
    // again is shown anew (after a refused answer).
    auto* poll = new QTimer(qApp);
    // A plain timer instead of WhenReady, because the dialog may be shown several times and each
    // showing must be answered.
    poll->setInterval(2);
    QObject::connect(poll, &QTimer::timeout, poll, [this, answerHost] {
        if (!HostDialog || !HostDialog->isVisible()) return;
        ++hostQuestions;
        QPointer<THostDialog> dialog = HostDialog;
        if (answerHost) answerHost(*dialog);
        // The dialog is cancelled with Button2 only when no answerHost is given; a given
        // answerHost keeps whatever state it leaves the dialog in.
        if (dialog && dialog->isVisible() && !answerHost) dialog->Button2->click();
    });
    poll->start();
    main_->ComboBox1->setCurrentIndex(index);
    emit main_->ComboBox1->activated(index);
    // By now the change event, and any modal dialog it opened, has finished.
    delete poll;
}

void GuiFixture::ChooseVersion(int index) { main_->ComboBox4->setCurrentIndex(index); }

void GuiFixture::CheckDifference(const std::function<void(TForm2&)>& whileShown) {
    bool ran = false;
    // The inactive Timer1 marks that the comparison has run in the shown window.
    QPointer<QTimer> poll = WhenReady([] { return Form2 && Form2->isVisible() && !Form2->Timer1->isActive(); },
              [&] {
                  ran = true;
                  QPointer<TForm2> window = Form2;
                  whileShown(*window);
                  // The QPointer guards against whileShown having closed or destroyed the window.
                  if (window && window->isVisible()) window->Button4->click();
              });
    main_->Button3->click();
    // Once the callback has run, the timer has already stopped and scheduled its own deletion.
    if (!ran) delete poll;  // no window was shown (a failed fetch or a missing choice)
}

void GuiFixture::Install(TForm2& list, const std::function<void(TForm3&)>& duringWork) {
    QPointer<QTimer> during;
    if (duringWork) during = WhenReady([] { return Form3 && Form3->IsWorking(); }, [duringWork] { duringWork(*Form3); });
    // Outside the work the window only waits for the user once its timer has run.
    QPointer<QTimer> stuck = WhenReady(
        [] { return Form3 && Form3->isVisible() && !Form3->Timer1->isActive() && !Form3->IsWorking(); },
        [this] {
            lastDownloadCaption = Form3->windowTitle();
            Form3->Button1->click();
        });
    list.Button1->click();
    // A timer that already deleted itself leaves its QPointer null, so these deletes then do
    // nothing.
    delete during;
    delete stuck;
}

void GuiFixture::InstallAndAnswer(TForm2& list, const std::function<void(TForm3&)>& whileWaiting) {
    QPointer<QTimer> waiting = WhenReady(
        [] { return Form3 && Form3->isVisible() && !Form3->Timer1->isActive() && !Form3->IsWorking(); },
        [whileWaiting] {
            QPointer<TForm3> window = Form3;
            whileWaiting(*window);
            if (window && window->isVisible()) window->Button1->click();
        });
    list.Button1->click();
    delete waiting;
}

}  // namespace kelvane::test
