/*
 * Tests the history window against one installation. The fixture serves version listings,
 * manifests and gzip images from a test HTTP server, installs version 1000 over an old a.dll, and
 * then each test opens TForm4 on the install directory and clicks its buttons. The tests check the
 * listed rows (newest first, origin last), the text of each question, the file bytes on disk and
 * the report that follows. Questions and messages are collected in the fixture's lists, and answer
 * decides each reply, so a test sets answer before it clicks.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include "Unit4.h"
#include "guisupport/GuiFixture.h"
#include "support/GzipMembers.h"

namespace kelvane::test {
namespace {

// The three contents all differ, so reading a file shows which version last wrote it.
const QByteArray kOld = "the old a.dll\n";
const QByteArray kNewA = "a.dll of version 1000\n";
const QByteArray kNewB = "b.dll, new in version 1000\n";

// Returns lowercase hex, because QByteArray::toHex emits lowercase. The manifests use it for both
// the compressed image and the plain content.
QString Md5(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// One installation that the windows have moved to version 1000: a.dll replaced, b/b.dll created.
class HistoryWindow : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        // Agreeing to every question lets the install in SetUp run to the end; tests that need a
        // refusal replace answer.
        answer = [](const QString&, const QString&) { return true; };
        const QString base = BasePath(1);
        // The listing links 1000 first and 999 second, which is why ChooseVersion(0) picks 1000
        // and ChooseVersion(1) picks 999 in these tests.
        Server().Serve(base, TestHttpServer::Response{.body = "<a href=\"1000/\">1000/</a><a href=\"999/\">999/</a>"});
        // Version 999 lists only a.dll, as it was before 1000.
        const QByteArray oldImage = ZlibGzipMember(kOld);
        Server().Serve(base + QStringLiteral("999/common_client/a.dll.gz"),
                       TestHttpServer::Response{.contentType = "application/octet-stream", .body = oldImage});
        // Each manifest entry reads name.gz=image md5::image size::content md5::content
        // size::target path, with sections and lines ending in CRLF.
        Server().Serve(
            base + QStringLiteral("999/client_win32.ini"),
            TestHttpServer::Response{.contentType = "text/plain",
                                     .body = QStringLiteral("[common_client]\r\na.dll.gz=%1::%2::%3::%4::a.dll\r\n")
                                                 .arg(Md5(oldImage))
                                                 .arg(oldImage.size())
                                                 .arg(Md5(kOld))
                                                 .arg(kOld.size())
                                                 .toUtf8()});
        QByteArray manifest = "[common_client]\r\n";
        // a.dll replaces an existing file and b/b.dll creates a file in a new subdirectory, so
        // version 1000 covers both kinds of change.
        for (const auto& [path, content] :
             {std::pair{QStringLiteral("a.dll"), kNewA}, std::pair{QStringLiteral("b/b.dll"), kNewB}}) {
            const QByteArray image = ZlibGzipMember(content);
            manifest += (path + QStringLiteral(".gz=%1::%2::%3::%4::%5\r\n")
                                    .arg(Md5(image))
                                    .arg(image.size())
                                    .arg(Md5(content))
                                    .arg(content.size())
                                    .arg(path))
                            .toUtf8();
            // The nested path b/b.dll yields a nested URL under 1000/common_client/.
            Server().Serve(base + QStringLiteral("1000/common_client/") + path + QStringLiteral(".gz"),
                           TestHttpServer::Response{.contentType = "application/octet-stream", .body = image});
        }
        Server().Serve(base + QStringLiteral("1000/client_win32.ini"),
                       TestHttpServer::Response{.contentType = "text/plain", .body = manifest});
        // Only a.dll is seeded with the old content, so installing 1000 replaces one file and
        // creates one.
        Install().Write(QStringLiteral("a.dll"), kOld);
        WriteSettings();
        // The install directory must be set in the main window before a source and a version are
        // chosen.
        CreateMainWindow().Edit1->setText(InstallDir());
        ChooseSource(1);
        ChooseVersion(0);
        CheckDifference([this](TForm2& list) { GuiFixture::Install(list); });
        // An assertion failure in SetUp skips the test body, and the collected messages are
        // printed to show why the install failed.
        ASSERT_EQ(Install().Read(QStringLiteral("a.dll")), kNewA) << messages.join('\n').toStdString();
    }

    // Copies each top-level item's column texts in display order, so tests can index rows (0 is
    // newest) with the kHistory* column constants.
    static QList<QStringList> Rows(const TForm4& window) {
        QList<QStringList> rows;
        for (int r = 0; r < window.ListView1->topLevelItemCount(); ++r) {
            QStringList texts;
            for (int c = 0; c < kHistoryColumnCount; ++c) texts << window.ListView1->topLevelItem(r)->text(c);
            rows << texts;
        }
        return rows;
    }

    // Resolves the relative path inside the install directory.
    bool Exists(const QString& path) { return QFileInfo::exists(Install().Path(path)); }
};

// The history lists installs and undos newest first, and last the origin; "Rückgängig" asks what it will change,
// then gives the old files back byte for byte and removes the created one; "Wiederholen" takes the undo back.
TEST_F(HistoryWindow, ListsInstallsAndUndosAndRückgängigRestoresTheOldFilesAndWiederholenBringsThemBack) {
    TForm4 history(InstallDir(), &Main());
    QList<QStringList> rows = Rows(history);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0][kHistoryNumber], "1");
    EXPECT_EQ(rows[0][kHistoryKind], "Installation");
    EXPECT_EQ(rows[0][kHistoryVersion], "1000");
    EXPECT_EQ(rows[0][kHistoryPlatform], "win32");
    EXPECT_EQ(rows[0][kHistoryChanges], "1/1");
    EXPECT_TRUE(rows[0][kHistoryBackup].endsWith(" MiB")) << rows[0][kHistoryBackup].toStdString();
    EXPECT_EQ(rows[0][kHistoryEnd], "vollständig");
    EXPECT_EQ(rows[1][kHistoryNumber], "0");
    EXPECT_EQ(rows[1][kHistoryKind], "Ursprung");
    EXPECT_EQ(history.Label1->text(), "Alle Dateien sind so, wie Nr. 1 sie geschrieben hat.");
    EXPECT_TRUE(history.Button1->isEnabled());
    // Button4 needs an undo to take back, and there is none until Button1 has run.
    EXPECT_FALSE(history.Button4->isEnabled()) << "no undo to take back yet";
    EXPECT_FALSE(history.Button2->isEnabled()) << "no row is chosen yet";

    // With answer always true, the click asks one question and then performs the undo before it
    // returns.
    history.Button1->click();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].startsWith("Nr. 1 zurücknehmen (Installation von Version 1000 für win32 am "))
        << questions[0].toStdString();
    EXPECT_TRUE(
        questions[0].contains("\n\n1 ersetzte Datei bekommt ihren Inhalt von vor Nr. 1 zurück, 1 neue Datei wird "
                              "entfernt."))
        << questions[0].toStdString();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("a.dll")), kOld);
    EXPECT_FALSE(Exists(QStringLiteral("b/b.dll")));
    EXPECT_EQ(history.LastReport(), "Nr. 1 zurückgenommen: 1 Datei wiederhergestellt, 1 Datei entfernt.");
    rows = Rows(history);
    // The undo is recorded as its own row, Nr. 2, above the install, and the install's end column
    // now names it.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0][kHistoryKind], "Rücknahme");
    EXPECT_EQ(rows[0][kHistoryVersion], "Nr. 1");
    EXPECT_EQ(rows[0][kHistoryChanges], "1/0, 1 entfernt");
    EXPECT_EQ(rows[1][kHistoryEnd], "vollständig; zurückgenommen mit Nr. 2");
    EXPECT_FALSE(history.Button1->isEnabled()) << "nothing left in effect";
    ASSERT_TRUE(history.Button4->isEnabled());

    questions.clear();
    // Button4 takes back undo Nr. 2, which is itself recorded as a new row, so the install row
    // moves down to index 2.
    history.Button4->click();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].startsWith("Nr. 2 zurücknehmen (Rücknahme von Nr. 1 am ")) << questions[0].toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("a.dll")), kNewA);
    EXPECT_EQ(Install().Read(QStringLiteral("b/b.dll")), kNewB);
    // Two files are restored because taking back the undo puts back both a.dll and b/b.dll.
    EXPECT_EQ(history.LastReport(), "Rücknahme Nr. 2 zurückgenommen: 2 Dateien wiederhergestellt, 0 Dateien entfernt.");
    rows = Rows(history);
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0][kHistoryKind], "Wiederholung");
    EXPECT_EQ(rows[0][kHistoryVersion], "Nr. 2");
    EXPECT_EQ(rows[2][kHistoryEnd], "vollständig");  // install 1 is in effect again
    EXPECT_TRUE(history.Button1->isEnabled());
    EXPECT_FALSE(history.Button4->isEnabled());
}

// "Rückgängig" steps back one change at a time (a removal, then the installs, newest first), "Wiederholen" steps
// forward again, and "Zu diesem Stand" on the origin's row goes back to before the first install.
TEST_F(HistoryWindow, RückgängigStepsBackOneChangeAtATimeAndWiederholenStepsForward) {
    // Installing 999 over 1000 removes b/b.dll as an extra file. This adds a removal row and an
    // install row above the 1000 install.
    ChooseVersion(1);
    CheckDifference([this](TForm2& list) { GuiFixture::Install(list); });  // 999, and b/b.dll removed as extra
    ASSERT_FALSE(Exists(QStringLiteral("b/b.dll")));
    TForm4 history(InstallDir(), &Main());
    struct Step {
        QPushButton* button;
        QByteArray a;
        QByteArray b;  // empty: no b/b.dll
    };
    // Each step gives the button to click and the expected a.dll and b/b.dll afterwards. Starting
    // from a=kOld with no b: step 0 undoes the removal (b returns), step 1 undoes 999 (a=kNewA),
    // step 2 undoes 1000 (a=kOld, b gone), steps 3 and 4 redo 1000 and then 999, and step 5 undoes
    // 999 again.
    const Step steps[] = {
        {history.Button1, kOld, kNewB},   // the removal taken back
        {history.Button1, kNewA, kNewB},  // 999 taken back: 1000 again
        {history.Button1, kOld, {}},      // 1000 taken back
        {history.Button4, kNewA, kNewB},  // 1000 again
        {history.Button4, kOld, kNewB},   // 999 again, its removal still taken back
        {history.Button1, kNewA, kNewB},  // and back once more
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // Failures are labelled with the step index.
        SCOPED_TRACE(i);
        ASSERT_TRUE(steps[i].button->isEnabled());
        steps[i].button->click();
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
        EXPECT_EQ(Install().Read(QStringLiteral("a.dll")), steps[i].a);
        EXPECT_EQ(Exists(QStringLiteral("b/b.dll")), !steps[i].b.isEmpty());
        if (!steps[i].b.isEmpty()) {
            EXPECT_EQ(Install().Read(QStringLiteral("b/b.dll")), steps[i].b);
        }
    }

    const int last = history.ListView1->topLevelItemCount() - 1;
    ASSERT_EQ(Rows(history)[last][kHistoryKind], "Ursprung");
    // Choosing a row is what enables Button2; with no choice it stays disabled.
    history.ListView1->setCurrentItem(history.ListView1->topLevelItem(last));
    ASSERT_TRUE(history.Button2->isEnabled());
    questions.clear();
    history.Button2->click();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].startsWith("Zum Ursprung zurückgehen")) << questions[0].toStdString();
    // Going to the origin goes past every entry between the current state and the origin, not just
    // one.
    EXPECT_EQ(Install().Read(QStringLiteral("a.dll")), kOld);
    EXPECT_FALSE(Exists(QStringLiteral("b/b.dll")));
    EXPECT_TRUE(history.LastReport().startsWith("Zurück zum Ursprung: ")) << history.LastReport().toStdString();
}

// A file changed since the install is named and nothing is done, unless the user answers "Trotzdem".
TEST_F(HistoryWindow, AChangedFileIsNamedAndTrotzdemForcesTheWayBack) {
    // The hand edit comes after the install, so opening the window reports a.dll as changed since
    // Nr. 1.
    Install().Write(QStringLiteral("a.dll"), "changed by hand\n");
    TForm4 history(InstallDir(), &Main());
    EXPECT_EQ(history.Label1->text(), "Seit Nr. 1 geändert: a.dll");

    // The refusing pass changes nothing, so the forcing pass starts from the same state.
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        questions.clear();
        QStringList buttons;
        // Records each yes-button label and refuses only "Trotzdem" on the non-forcing pass.
        answer = [&](const QString&, const QString& yes) {
            buttons << yes;
            return yes != QLatin1String("Trotzdem") || force;
        };
        history.Button1->click();
        // The first question is the usual confirmation, and the second names the changed file and
        // offers "Trotzdem".
        ASSERT_EQ(questions.size(), 2);
        EXPECT_EQ(buttons, (QStringList{"Zurücknehmen", "Trotzdem"}));
        EXPECT_TRUE(questions[1].startsWith("Seit Nr. 1 geändert: a.dll.")) << questions[1].toStdString();
        EXPECT_EQ(Install().Read(QStringLiteral("a.dll")), force ? kOld : QByteArray("changed by hand\n"));
        EXPECT_EQ(Exists(QStringLiteral("b/b.dll")), !force);
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// "Zu diesem Stand" on an install goes back to the state before it, after saying which changes it takes back;
// the main window then shows no installed version.
TEST_F(HistoryWindow, ZuDiesemStandGoesBackToTheStateBeforeTheChosenInstall) {
    EXPECT_TRUE(Main().Label6->text().startsWith("Installiert: 1000, ")) << Main().Label6->text().toStdString();
    EXPECT_EQ(Main().ComboBox4->itemText(0), "1000 (installiert)");
    // The history window is opened by Button6 and is worked from this timer once Form4 exists and
    // is visible, while that click is still running. It chooses the newest row, goes back to the
    // state before it and then clicks Button3, and only after that is the click on Button6
    // expected to have returned.
    QPointer<QTimer> inside = WhenReady([] { return Form4 && Form4->isVisible(); },
                                        [] {
                                            Form4->ListView1->setCurrentItem(Form4->ListView1->topLevelItem(0));
                                            EXPECT_TRUE(Form4->Button2->isEnabled());
                                            Form4->Button2->click();
                                            Form4->Button3->click();
                                        });
    Main().Button6->click();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].startsWith("Zum Stand von vor Nr. 1 zurückgehen?")) << questions[0].toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("a.dll")), kOld);
    EXPECT_FALSE(Exists(QStringLiteral("b/b.dll")));
    EXPECT_EQ(Main().Label7->text(), "Nr. 1 zurückgenommen: 1 Datei wiederhergestellt, 1 Datei entfernt.");
    // Once everything is taken back, the main window shows no installed version and drops the
    // "(installiert)" mark from 1000.
    EXPECT_EQ(Main().Label6->text(), "Installiert: keine Version durch Kelvane (alles zurückgenommen)");
    EXPECT_EQ(Main().ComboBox4->itemText(0), "1000");
}

// Going back by version: the file the newer install created and the older version does not list is named after
// the install and, when the user agrees, removed as a change of its own that "Rückgängig" takes back.
TEST_F(HistoryWindow, GoingBackByVersionNamesAndRemovesWhatTheNewerInstallCreated) {
    // The file is in no manifest, so going back by version must neither name it nor remove it.
    Install().Write(QStringLiteral("mine.sav"), "the user's own");
    ChooseVersion(1);
    questions.clear();
    CheckDifference([this](TForm2& list) { GuiFixture::Install(list); });
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    // Only b/b.dll is named, because it came from 1000 and 999 does not list it; mine.sav is left
    // out.
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].startsWith("1 Datei stammt aus Version 1000 und gehört nicht zu 999:\nb/b.dll\n\n"))
        << questions[0].toStdString();
    EXPECT_EQ(Install().Read(QStringLiteral("a.dll")), kOld);
    EXPECT_FALSE(Exists(QStringLiteral("b/b.dll")));
    EXPECT_EQ(Install().Read(QStringLiteral("mine.sav")), "the user's own");
    EXPECT_EQ(Main().Label7->text(),
              "Version 999 installiert: 1 Datei (" + QString::number(ZlibGzipMember(kOld).size()) +
                  " Bytes) \u2013 rückgängig über Verlauf; 1 Datei aus früheren Versionen entfernt");

    TForm4 history(InstallDir(), &Main());
    const QList<QStringList> rows = Rows(history);
    // The rows are the removal, install 999, install 1000 and the origin.
    ASSERT_EQ(rows.size(), 4);  // and the origin
    EXPECT_EQ(rows[0][kHistoryKind], "Entfernen");
    EXPECT_EQ(rows[0][kHistoryChanges], "0/0, 1 entfernt");
    // Button1 takes back only the newest change, the removal, so b/b.dll returns while a.dll stays
    // at 999.
    history.Button1->click();
    EXPECT_EQ(Install().Read(QStringLiteral("b/b.dll")), kNewB);
}

}  // namespace
}  // namespace kelvane::test
