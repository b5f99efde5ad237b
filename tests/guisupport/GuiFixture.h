#pragma once

#include <gtest/gtest.h>

#include <QDialog>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#include "support/PrivateUserDirectories.h"
#include "support/TempTree.h"
#include "support/TestHttpServer.h"

namespace kelvane::test {

// The second screen of the window tests: 1024x768, beside the large primary one (see GuiTestMain).
inline constexpr QRect kSmallScreen(1920, 0, 1024, 768);

// One world for window tests: a temporary executable directory (Kelvane.ini, Versions.ini, Kelvane.tmp), a
// temporary installation directory, a test HTTP server that both update hosts point at, and the messages the
// application's error handler would have shown.
class GuiFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The settings file beside the executable; call before CreateMainWindow. Hosts point at the test server.
    void WriteSettings(const QString& extraLines = QString());
    // Creates the main window on the executable directory and sets Form1 to it.
    TForm1& CreateMainWindow();

    QString ExeDir() const { return exe_.Root(); }
    QString InstallDir() const { return install_.Root(); }
    TempTree& Exe() { return exe_; }
    TempTree& Install() { return install_; }
    TestHttpServer& Server() { return *server_; }
    TForm1& Main() { return *main_; }

    // The server path of a source's listing and of a version's files ("/updater-images/client/..." for 1).
    static QString BasePath(int source);

    // Chooses an update source as the user does (fires the change event). When the window asks for the source's
    // server (THostDialog), answerHost gets the dialog; without an answer it is cancelled. Either way it is counted
    // in hostQuestions.
    void ChooseSource(int index, const std::function<void(THostDialog&)>& answerHost = {});
    // Selects a version by its position in the version list.
    void ChooseVersion(int index);

    // Presses "Differenz prüfen". While the difference window is shown modally and its comparison has run,
    // whileShown gets it; the window is then closed with "Zurück" unless whileShown closed it.
    void CheckDifference(const std::function<void(TForm2&)>& whileShown);

    // Presses "Installieren" in the shown difference window and returns once the download window has closed.
    // duringWork, when given, runs once inside the download window's event processing (during a transfer).
    // A download window left open after a failure that came before the work (it then waits for the user) is
    // closed with "Abbrechen", and its caption is kept in lastDownloadCaption.
    void Install(TForm2& list, const std::function<void(TForm3&)>& duringWork = {});

    // Presses "Installieren" like Install, but a download window left waiting for the user (after a failure that came
    // before the work) is handed to whileWaiting, which may close it its own way; if it stays open, "Abbrechen"
    // closes it. Returns once the download window has closed.
    void InstallAndAnswer(TForm2& list, const std::function<void(TForm3&)>& whileWaiting);

    QStringList messages;  // what the error handler showed, in order
    QStringList questions;  // what the windows asked (Application::Ask), in order
    QStringList offers;     // the detail of each error that offered an action (Application::OfferAfterError)
    // Whether such an offer is taken, given its detail and action; without one, never.
    std::function<bool(const QString& detail, const QString& action)> takeOffer;
    // How a question is answered, given the question and its yes button; without one, "Abbrechen", as a cautious
    // user would: nothing that asks first is done behind a test's back.
    std::function<bool(const QString& question, const QString& yes)> answer;
    int hostQuestions = 0;  // how often the window asked for a server
    QString lastDownloadCaption;

private:
    // Caches and settings of each test's own, whether the tests run one per process (ctest) or all in one: an
    // image that another test left must not decide what this one fetches.
    PrivateUserDirectories userDirectories_;
    TempTree exe_;
    TempTree install_;
    std::unique_ptr<TestHttpServer> server_;
    std::unique_ptr<TForm1> main_;
};

// Runs the callback once the condition holds, polling from the event loop (inside modal loops too). Deleting
// the returned timer cancels it.
QPointer<QTimer> WhenReady(const std::function<bool()>& condition, const std::function<void()>& callback);

// The texts of every row of a difference list, in list order: caption and seven sub-items.
QList<QStringList> RowTexts(const TForm2& list);
// Whether each row is checked, in list order.
QList<bool> RowMarks(const TForm2& list);

}  // namespace kelvane::test
