#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Application.h"
#include "ServerDialog.h"
#include "base/Error.h"
#include "guisupport/GuiFixture.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "support/CaseNames.h"

namespace kelvane::test {
namespace {

const QString kUtf8 = QStringLiteral("text/html; charset=UTF-8");

QStringList Items(const QComboBox& box) {
    QStringList items;
    for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
    return items;
}

class MainWindow : public GuiFixture {
protected:
    // Scripts the root listing of a source on the test server.
    void ServeListing(int source, const QByteArray& body, const QByteArray& contentType = "text/html") {
        Server().Serve(BasePath(source), TestHttpServer::Response{.contentType = contentType, .body = body});
    }

    void WriteVersionNames(const QByteArray& lines) {
        Exe().Write(QStringLiteral("Versions.ini"), "[Versions]\r\n" + lines);
    }

    QString SettingsPath() { return Exe().Path(QStringLiteral("Kelvane.ini")); }

    QString Stored(const QString& key) {
        return IniFile(SettingsPath()).ReadString(QStringLiteral("Kelvane"), key, QStringLiteral("<missing>"));
    }

    // The paths the server was asked for, in order.
    QStringList RequestedPaths() {
        QStringList paths;
        for (const auto& request : Server().Requests()) paths << QString::fromUtf8(request.path);
        return paths;
    }
};

// --- The window and its controls -------------------------------------------------------------------------------

// It opens at its smallest size, which holds every control; only its width grows, and the target field takes it.
TEST_F(MainWindow, HasItsCaptionAWidthThatGrowsAndNoMaximiseBox) {
    TForm1& main = CreateMainWindow();
    main.show();
    EXPECT_EQ(main.windowTitle(), "Kelvane");
    EXPECT_EQ(main.size(), main.minimumSize());
    EXPECT_GE(main.width(), 384);
    EXPECT_GE(main.height(), 178);
    EXPECT_EQ(main.maximumHeight(), main.minimumHeight());
    EXPECT_GT(main.maximumWidth(), main.minimumWidth());
    const int field = main.Edit1->width();
    main.resize(main.width() + 300, main.height());
    QApplication::processEvents();
    EXPECT_EQ(main.Edit1->width(), field + 300);
    EXPECT_EQ(main.Button3->geometry().right(), main.width() - 9) << "\"Differenz prüfen\" stays at the right";
    main.resize(main.minimumSize());
    const Qt::WindowFlags flags = main.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(main.font().pixelSize(), 11);
    EXPECT_EQ(main.font().family(), "Tahoma");
    EXPECT_EQ(main.backgroundRole(), QPalette::Button);

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint offset = main.frameGeometry().center() - screen.center();
    EXPECT_LE(offset.manhattanLength(), 40) << "the window starts centred on the screen";
}

TEST_F(MainWindow, ShowsItsTextsAndChoices) {
    TForm1& main = CreateMainWindow();
    EXPECT_EQ(main.GroupBox1->title(), "Einstellungen");
    EXPECT_EQ(main.Label1->text(), "Ziel-Verzeichnis:");
    EXPECT_EQ(main.Label5->text(), "Plattform:");
    EXPECT_EQ(main.GroupBox2->title(), "Ziel-Version");
    EXPECT_EQ(main.Label3->text(), "Quelle:");
    EXPECT_EQ(main.Label4->text(), "Version:");
    EXPECT_EQ(main.Button3->text(), "Differenz prüfen");
    EXPECT_EQ(main.Button4->text(), "Einstellungen speichern");
    EXPECT_EQ(Items(*main.ComboBox1), (QStringList{"3.0.3 bis 3.0.13.1", "ab 3.0.11"}));
    EXPECT_EQ(Items(*main.ComboBox3), (QStringList{"linux_amd64", "linux_x86", "macosx", "win32", "win64"}));
}

TEST_F(MainWindow, DropDownListsArePickOnlyAndShowTwentyItems) {
    TForm1& main = CreateMainWindow();
    for (QComboBox* box : {main.ComboBox1, main.ComboBox3, main.ComboBox4}) EXPECT_FALSE(box->isEditable());
    EXPECT_EQ(main.ComboBox3->maxVisibleItems(), 20);
    EXPECT_EQ(main.ComboBox4->maxVisibleItems(), 20);
    EXPECT_FALSE(main.Edit1->isReadOnly());
    EXPECT_GE(main.Edit1->maxLength(), 1 << 20) << "the directory field must not cut long paths";
}

TEST_F(MainWindow, ControlsSitInTheirBoxesUnclippedAndApart) {
    TForm1& main = CreateMainWindow();
    main.show();
    const QList<QWidget*> upper{main.Label1, main.Edit1, main.Label5, main.ComboBox3};
    const QList<QWidget*> lower{main.Label3, main.ComboBox1, main.Label4, main.ComboBox4};
    for (QWidget* w : upper) EXPECT_EQ(w->parentWidget(), main.GroupBox1) << w->objectName().toStdString();
    for (QWidget* w : lower) EXPECT_EQ(w->parentWidget(), main.GroupBox2) << w->objectName().toStdString();

    // Every control lies wholly inside its parent, and no two siblings overlap.
    auto checkSiblings = [](QWidget* parent, const QList<QWidget*>& children) {
        for (QWidget* child : children) {
            EXPECT_TRUE(parent->rect().contains(child->geometry()))
                << child->metaObject()->className() << " at " << child->geometry().x() << "," << child->geometry().y()
                << " leaves its parent";
            for (QWidget* other : children)
                if (other != child) {
                    EXPECT_FALSE(child->geometry().intersects(other->geometry()));
                }
        }
    };
    checkSiblings(&main, {main.GroupBox1, main.GroupBox2, main.Button3, main.Button4});
    checkSiblings(main.GroupBox1, upper);
    checkSiblings(main.GroupBox2, lower);

    // Nothing sits on a box's title or frame line: the style reports the inside as the box's contents.
    for (QGroupBox* box : {main.GroupBox1, main.GroupBox2}) {
        for (QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            const QRect inside = box->contentsRect();
            EXPECT_TRUE(inside.contains(child->geometry()))
                << box->title().toStdString() << ": " << child->metaObject()->className() << " at y " << child->y()
                << ".." << child->geometry().bottom() << ", inside is y " << inside.top() << ".." << inside.bottom();
        }
    }

    // "Einstellungen speichern" bottom left, "Differenz prüfen" bottom right, below both boxes.
    EXPECT_LT(main.Button4->x(), main.Button3->x());
    EXPECT_GE(main.Button3->y(), main.GroupBox2->geometry().bottom());
    EXPECT_EQ(main.Button3->y(), main.Button4->y());

    // Texts fit what holds them.
    for (QLabel* label : {main.Label1, main.Label3, main.Label4, main.Label5}) {
        const QFontMetrics metrics(label->font());
        EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width()) << label->text().toStdString();
        EXPECT_LE(metrics.height(), label->height()) << label->text().toStdString();
    }
    for (QPushButton* button : {main.Button3, main.Button4})
        EXPECT_LE(button->sizeHint().width(), button->width()) << button->text().toStdString();
    for (QComboBox* box : {main.ComboBox1, main.ComboBox3})
        EXPECT_LE(box->sizeHint().width(), box->width()) << box->itemText(0).toStdString();
}

TEST_F(MainWindow, TabWalksTheControlsInKeyboardOrder) {
    TForm1& main = CreateMainWindow();
    main.show();
    main.activateWindow();
    main.Edit1->setFocus(Qt::OtherFocusReason);

    QList<QWidget*> visited{main.focusWidget()};
    for (int i = 0; i < 6; ++i) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(main.focusWidget(), &tab);
        visited << main.focusWidget();
    }
    const QList<QWidget*> expected{main.Edit1,   main.ComboBox3, main.ComboBox1, main.ComboBox4,
                                   main.Button3, main.Button4,   main.Edit1};
    EXPECT_EQ(visited, expected);
}

// --- Settings at start -----------------------------------------------------------------------------------------

// Return and Enter press a focused button in every window, as Space does; their own handlers are left out here.
TEST_F(MainWindow, ReturnAndEnterPressEveryButton) {
    TForm1& main = CreateMainWindow();
    TForm2 list;
    TForm3 download;
    download.Timer1->stop();  // no install without a difference list
    THostDialog host(QStringLiteral("ab 3.0.11"), QStringLiteral("UpdateHost"), SettingsPath());
    const std::vector<std::pair<const char*, QPushButton*>> buttons = {{"Differenz prüfen", main.Button3},
                                                                       {"Einstellungen speichern", main.Button4},
                                                                       {"Installieren", list.Button1},
                                                                       {"Zurück", list.Button4},
                                                                       {"Abbrechen (download)", download.Button1},
                                                                       {"OK", host.Button1},
                                                                       {"Abbrechen (server)", host.Button2}};
    for (const auto& [name, button] : buttons) {
        SCOPED_TRACE(name);
        QObject::disconnect(button, &QPushButton::clicked, nullptr, nullptr);
        int clicks = 0;
        QObject::connect(button, &QPushButton::clicked, [&clicks] { ++clicks; });
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(button, &press);
        }
        EXPECT_EQ(clicks, 2);
    }
}

TEST_F(MainWindow, FirstStartWithoutSettingsFileShowsDefaultsAndWritesNothing) {
    {
        TForm1& main = CreateMainWindow();
        EXPECT_EQ(main.Edit1->text(), "");
        EXPECT_EQ(main.ComboBox3->currentIndex(), 3);
        EXPECT_EQ(main.ComboBox3->currentText(), "win32");
        EXPECT_EQ(main.ComboBox1->currentIndex(), -1);
        EXPECT_EQ(main.ComboBox4->currentIndex(), -1);
        EXPECT_EQ(main.ComboBox4->count(), 0);
        EXPECT_TRUE(main.VersionDirs.isEmpty());
        EXPECT_EQ(main.SettingsFile->FileName(), SettingsPath());
        main.Edit1->setText(QStringLiteral("/opt/client"));
        main.close();
    }
    CreateMainWindow();  // replaces and destroys the first window: closing saves nothing
    EXPECT_EQ(Exe().Entries(), QStringList());
}

TEST_F(MainWindow, SettingsFileWithoutTheKeysGivesTheDefaults) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Other]\r\nClient=/elsewhere\r\nPlatform=1\r\n");
    TForm1& main = CreateMainWindow();
    EXPECT_EQ(main.Edit1->text(), "");
    EXPECT_EQ(main.ComboBox3->currentText(), "win32");
}

struct PlatformCase {
    const char* stored;
    int index;  // -1: nothing selected
};

class StoredPlatform : public MainWindow, public ::testing::WithParamInterface<PlatformCase> {};

TEST_P(StoredPlatform, SelectsItsIndexOrNothing) {
    WriteSettings(QStringLiteral("Platform=%1\r\n").arg(QString::fromUtf8(GetParam().stored)));
    TForm1& main = CreateMainWindow();
    EXPECT_EQ(main.ComboBox3->currentIndex(), GetParam().index);
    if (GetParam().index < 0) {
        EXPECT_EQ(main.ComboBox3->currentText(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Values, StoredPlatform,
                         ::testing::Values(PlatformCase{"0", 0}, PlatformCase{"4", 4}, PlatformCase{"0x2", 2},
                                           PlatformCase{"$2", 2}, PlatformCase{"X1", 1}, PlatformCase{"+1", 1},
                                           PlatformCase{"abc", 3}, PlatformCase{"", 3}, PlatformCase{"2.0", 3},
                                           PlatformCase{"4294967296", 3}, PlatformCase{"-1", -1}, PlatformCase{"5", -1},
                                           PlatformCase{"7", -1}, PlatformCase{"0xFFFFFFFF", -1},
                                           PlatformCase{"-2147483648", -1}),
                         [](const ::testing::TestParamInfo<PlatformCase>& info) {
                             return TextName(info.param.stored, info.index);
                         });

TEST_F(MainWindow, RestoresTheDirectoryAsStored) {
    WriteSettings(QStringLiteral("Client=/opt/Spiel Client/ä/\r\n"));
    EXPECT_EQ(CreateMainWindow().Edit1->text(), "/opt/Spiel Client/ä/");
}

TEST_F(MainWindow, CutsALongDirectoryAt2047Characters) {
    QString value;
    for (int i = 0; value.size() < 3000; ++i) value += QString::number(i % 10);
    WriteSettings(QStringLiteral("Client=") + value + QStringLiteral("\r\n"));
    EXPECT_EQ(CreateMainWindow().Edit1->text(), value.left(2047));
}

// --- Saving ----------------------------------------------------------------------------------------------------

TEST_F(MainWindow, SavingStoresDirectoryAndPlatformAndKeepsOtherLines) {
    WriteSettings(QStringLiteral("; kept\r\nClient=/old\r\nPlatform=3\r\nStallTimeout=90\r\n"));
    TForm1& main = CreateMainWindow();
    main.Edit1->setText(QStringLiteral("/opt/client/"));
    main.ComboBox3->setCurrentIndex(4);
    main.Button4->click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();

    const QString expected = QStringLiteral(
                                 "[Kelvane]\r\nMirrorHost=%1\r\nUpdateHost=%1\r\n; kept\r\n"
                                 "Client=/opt/client/\r\nPlatform=4\r\nStallTimeout=90\r\n")
                                 .arg(Server().HostAndPort());
    EXPECT_EQ(QString::fromUtf8(Exe().Read(QStringLiteral("Kelvane.ini"))), expected);

    TForm1& next = CreateMainWindow();
    EXPECT_EQ(next.Edit1->text(), "/opt/client/");
    EXPECT_EQ(next.ComboBox3->currentText(), "win64");
}

// A directory whose name is not UTF-8 is stored back byte for byte, never with replacement characters that would
// name another directory.
TEST_F(MainWindow, SavingKeepsADirectoryNameThatIsNotUtf8ByteForByte) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nClient=/opt/inst_\xff\r\n");
    TForm1& main = CreateMainWindow();
    main.Button4->click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.ini")), QByteArray("[Kelvane]\r\nClient=/opt/inst_\xff\r\nPlatform=3\r\n"));
}

TEST_F(MainWindow, SavingIntoAMissingFileCreatesItWithBothKeys) {
    TForm1& main = CreateMainWindow();
    main.Edit1->setText(QStringLiteral("C:\\Spiele\\Client\\"));
    main.ComboBox3->setCurrentIndex(0);
    main.Button4->click();
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.ini")),
              QByteArray("[Kelvane]\r\nClient=C:\\Spiele\\Client\\\r\nPlatform=0\r\n"));
}

// "Einstellungen speichern" says where it saved, in the status line.
TEST_F(MainWindow, SavingSaysWhereInTheStatusLine) {
    TForm1& main = CreateMainWindow();
    EXPECT_EQ(main.Label7->text(), "");
    main.Button4->click();
    EXPECT_EQ(main.Label7->text(), QStringLiteral("Einstellungen gespeichert in %1.").arg(SettingsPath()));
}

// A platform named in the settings (as --platform and the man page spell it) is chosen by its name, and saving
// keeps the user's spelling while that platform stays chosen; another choice stores its number.
TEST_F(MainWindow, APlatformNameIsReadAndSavingKeepsItsSpelling) {
    const struct {
        const char* stored;
        int index;
        int chosen;  // what the user chooses before saving; -2 leaves it
        const char* saved;
    } cases[] = {{"linux_amd64", 0, -2, "linux_amd64"}, {"MacOSX", 2, -2, "MacOSX"}, {"win64", 4, 1, "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        WriteSettings(QStringLiteral("Platform=%1\r\n").arg(QString::fromUtf8(c.stored)));
        TForm1& main = CreateMainWindow();
        EXPECT_EQ(main.ComboBox3->currentIndex(), c.index);
        if (c.chosen != -2) main.ComboBox3->setCurrentIndex(c.chosen);
        main.Button4->click();
        EXPECT_EQ(Stored(QStringLiteral("Platform")), QString::fromUtf8(c.saved));
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(MainWindow, SavingWithoutPlatformStoresMinusOneAndTheNextStartShowsNone) {
    WriteSettings(QStringLiteral("Platform=7\r\n"));
    TForm1& main = CreateMainWindow();
    ASSERT_EQ(main.ComboBox3->currentIndex(), -1);
    main.Button4->click();
    EXPECT_EQ(Stored(QStringLiteral("Platform")), "-1");
    EXPECT_EQ(CreateMainWindow().ComboBox3->currentIndex(), -1);
}

TEST_F(MainWindow, SavingAnEmptyDirectoryStoresAnEmptyClient) {
    WriteSettings(QStringLiteral("Client=/old\r\n"));
    TForm1& main = CreateMainWindow();
    main.Edit1->clear();
    main.Button4->click();
    EXPECT_EQ(Stored(QStringLiteral("Client")), "");
    EXPECT_EQ(CreateMainWindow().Edit1->text(), "");
}

TEST_F(MainWindow, SavingKeepsOuterBlanksOfTheDirectory) {
    TForm1& main = CreateMainWindow();
    main.Edit1->setText(QStringLiteral(" /opt/client "));
    main.Button4->click();
    EXPECT_EQ(CreateMainWindow().Edit1->text(), " /opt/client ");
}

TEST_F(MainWindow, FailedSaveNamesTheSettingsFileAndWritesNeitherKey) {
    WriteSettings(QStringLiteral("Client=/old\r\nPlatform=3\r\n"));
    const QByteArray before = Exe().Read(QStringLiteral("Kelvane.ini"));
    TForm1& main = CreateMainWindow();
    main.Edit1->setText(QString(100000, u'n'));
    main.ComboBox3->setCurrentIndex(1);
    {
        const FileSizeLimit limit(4096);
        main.Button4->click();
    }
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(SettingsPath())) << messages[0].toStdString();
    EXPECT_TRUE(messages[0].contains(FileSystem::ErrorText(EFBIG))) << messages[0].toStdString();
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.ini")), before) << "\"Platform\" was written after \"Client\" failed";

    // The window goes on: the next save works.
    main.Edit1->setText(QStringLiteral("/new"));
    main.Button4->click();
    EXPECT_EQ(messages.size(), 1);
    EXPECT_EQ(Stored(QStringLiteral("Client")), "/new");
    EXPECT_EQ(Stored(QStringLiteral("Platform")), "1");
}

// --- The version catalogue -------------------------------------------------------------------------------------

struct LinkCase {
    const char* markup;
    std::optional<QString> name;  // none: the link is ignored
};

// What a directory index may link, and which of it names a version directory.
const LinkCase kLinks[] = {
    {R"(<a href="../">Parent Directory</a>)", std::nullopt},
    {R"(<a href="1234/">1234/</a>)", "1234"},
    {R"(<a href="/1234/">)", "1234"},
    {R"(<a href="index.html">)", std::nullopt},
    {R"(<a href="?C=N;O=D">Name</a>)", std::nullopt},
    {R"(<a href="pub/client/1234/">)", std::nullopt},
    {R"(<a href="http://mirror.example/client/1234/">)", std::nullopt},
    {R"(<a href="-5/">)", "-5"},
    {R"(<a href="+12/">)", "+12"},
    {R"(<a href="0x1F/">)", "0x1F"},
    {R"(<a href="$1F/">)", "$1F"},
    {R"(<a href="   12">)", " 12"},
    {R"(<a href="12 ">)", std::nullopt},
    {"<a href=\"1\t2/\">", std::nullopt},
    {R"(<a href="2147483648/">)", std::nullopt},
    {R"(<a href="2147483647/">)", "2147483647"},
    {R"(<a href="-2147483648/">)", "-2147483648"},
    {R"(<a name="top">)", std::nullopt},
    {R"(<a href="">)", std::nullopt},
    {R"(<A HREF="77/">)", "77"},
    {R"(</a href="57/">)", std::nullopt},
    {R"(<link href="55/">)", std::nullopt},
    {R"(<abbr href="56/">)", std::nullopt},
    {R"(<!-- <a href="66/"> -->)", std::nullopt},
    {R"(<a href="1&#50;3/">)", "123"},
    {R"(<a href="&#x2F;88&sol;">)", "88"},
    {R"(<a href="0099/">)", "0099"},
    {R"(<a href="99/">)", "99"},
    {R"(<a href="1234/">again</a>)", "1234"},
};

QByteArray ListingOf(const QByteArray& links) {
    return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n<html><head><title>Index of /client"
           "</title></head>\n<body><h1>Index of /client – Übersicht</h1><pre>\n" +
           links + "</pre>\n</body></html>\n";
}

QByteArray TableListing() {
    QByteArray links;
    for (const LinkCase& link : kLinks) links += QByteArray(link.markup) + "\n";
    return ListingOf(links);
}

QStringList TableNames() {
    QStringList names;
    for (const LinkCase& link : kLinks)
        if (link.name) names << *link.name;
    return names;
}

TEST_F(MainWindow, CatalogueKeepsEveryLinkThatIsIntegerTextInListingOrder) {
    WriteSettings();
    ServeListing(0, TableListing(), kUtf8.toUtf8());
    TForm1& main = CreateMainWindow();
    ChooseSource(0);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(main.VersionDirs, TableNames());
    EXPECT_EQ(Items(*main.ComboBox4), TableNames()) << "without Versions.ini each directory shows its own name";
    EXPECT_EQ(main.ComboBox4->currentIndex(), -1);
    EXPECT_EQ(main.ComboBox1->currentIndex(), 0);
}

TEST_F(MainWindow, CatalogueShowsTheNamesOfVersionsIniAndKeepsTheDirectories) {
    WriteSettings();
    WriteVersionNames(
        "1234=3.0.13.1\r\n0099=Null-Null-Neun-Neun\r\n99=Neunundneunzig\r\n77=\r\n-5=Größe minus fünf\r\n");
    ServeListing(1, ListingOf(R"(<a href="../">..</a><a href="1234/">1234/</a><a href="0099/"><a href="99/">)"
                              R"(<a href="77/"><a href="1234/"><a href="5/"><a href="-5/">)"));
    TForm1& main = CreateMainWindow();
    ChooseSource(1);
    EXPECT_EQ(main.VersionDirs, (QStringList{"1234", "0099", "99", "77", "1234", "5", "-5"}));
    EXPECT_EQ(Items(*main.ComboBox4), (QStringList{"3.0.13.1", "Null-Null-Neun-Neun", "Neunundneunzig", "", "3.0.13.1",
                                                   "5", "Größe minus fünf"}));
    EXPECT_EQ(main.ComboBox4->currentIndex(), -1);
}

TEST_F(MainWindow, OnlyParentAndOneVersionGiveOneItem) {
    WriteSettings();
    ServeListing(0, ListingOf(R"(<a href="../">Parent</a> <a href="1234/">1234/</a>)"));
    TForm1& main = CreateMainWindow();
    ChooseSource(0);
    EXPECT_EQ(main.VersionDirs, QStringList{"1234"});
    EXPECT_EQ(Items(*main.ComboBox4), QStringList{"1234"});
}

TEST_F(MainWindow, VersionsIniIsReadAgainAtEveryChoice) {
    WriteSettings();
    ServeListing(0, ListingOf(R"(<a href="1234/">)"));
    TForm1& main = CreateMainWindow();
    ChooseSource(0);
    EXPECT_EQ(Items(*main.ComboBox4), QStringList{"1234"});
    WriteVersionNames("1234=3.0.13.1\r\n");
    ChooseSource(0);
    EXPECT_EQ(Items(*main.ComboBox4), QStringList{"3.0.13.1"});
    Exe().Write(QStringLiteral("Versions.ini"), "[Versions]\r\n1234=3.0.13.2\r\n");
    ChooseSource(0);
    EXPECT_EQ(Items(*main.ComboBox4), QStringList{"3.0.13.2"});
    EXPECT_EQ(main.VersionDirs, QStringList{"1234"});
}

TEST_F(MainWindow, ListingWithoutVersionLinksLeavesTheListEmptyWithoutMessage) {
    WriteSettings();
    ServeListing(0, ListingOf(R"(<a href="../">Parent</a> <a href="readme.txt">readme</a>)"));
    TForm1& main = CreateMainWindow();
    ChooseSource(0);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(main.ComboBox4->count(), 0);
    EXPECT_TRUE(main.VersionDirs.isEmpty());
}

TEST_F(MainWindow, ListingGivesTheSameCatalogueWhateverItsCharacterSet) {
    WriteSettings();
    TForm1& main = CreateMainWindow();
    for (const QByteArray& type : {QByteArray("text/html; charset=UTF-8"), QByteArray("text/html; charset=utf8"),
                                   QByteArray("text/html; charset=\"Utf-8\""), QByteArray("text/html"),
                                   QByteArray("text/html; charset=ISO-8859-1"), QByteArray()}) {
        ServeListing(0, TableListing(), type);
        ChooseSource(0);
        EXPECT_EQ(main.VersionDirs, TableNames()) << type.constData();
        EXPECT_EQ(Items(*main.ComboBox4), TableNames()) << type.constData();
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(MainWindow, EachSourceAsksItsOwnHostUnderItsBasePath) {
    Exe().Write(QStringLiteral("Kelvane.ini"), QStringLiteral("[Kelvane]\r\nMirrorHost=127.0.0.1:%1\r\n"
                                                              "UpdateHost=localhost:%1\r\n")
                                                   .arg(Server().Port())
                                                   .toUtf8());
    ServeListing(0, ListingOf(R"(<a href="1/">)"));
    ServeListing(1, ListingOf(R"(<a href="2/">)"));
    TForm1& main = CreateMainWindow();

    ChooseSource(1);
    EXPECT_EQ(main.VersionDirs, QStringList{"2"});
    ChooseSource(0);
    EXPECT_EQ(main.VersionDirs, QStringList{"1"});
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();

    const auto requests = Server().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/updater-images/client/");
    EXPECT_EQ(requests[0].Header("Host"), QStringLiteral("localhost:%1").arg(Server().Port()).toUtf8());
    EXPECT_EQ(requests[1].target, "/pub/hosted/client/updater-images/client/");
    EXPECT_EQ(requests[1].Header("Host"), QStringLiteral("127.0.0.1:%1").arg(Server().Port()).toUtf8());
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.Header("Accept"), "text/html, */*");
        EXPECT_EQ(request.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
    }
}

TEST_F(MainWindow, HostIsReadFromTheSettingsAtEachChoice) {
    WriteSettings();
    ServeListing(0, ListingOf(R"(<a href="1/">)"));
    TForm1& main = CreateMainWindow();
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nMirrorHost=server.example/other\r\n");
    ChooseSource(0);
    ASSERT_EQ(messages.size(), 1);
    WriteSettings();
    ChooseSource(0);
    EXPECT_EQ(main.VersionDirs, QStringList{"1"});
}

struct HostCase {
    int source;
    const char* key;
};

class EmptyHost : public MainWindow, public ::testing::WithParamInterface<HostCase> {};

// A source without a server asks for it; "Abbrechen" leaves everything as it was and asks the network nothing.
TEST_P(EmptyHost, AsksForTheServerAndAbbrechenChangesNothing) {
    const QByteArray settings = "[Kelvane]\r\nMirrorHost=\r\nUpdateHost=\r\n";
    Exe().Write(QStringLiteral("Kelvane.ini"), settings);
    TForm1& main = CreateMainWindow();
    main.ComboBox4->addItem(QStringLiteral("earlier"));
    QString asked;
    ChooseSource(GetParam().source, [&](THostDialog& dialog) {
        asked = dialog.Label1->text() + u'\n' + dialog.Label2->text();
        dialog.Button2->click();
    });
    EXPECT_EQ(hostQuestions, 1);
    EXPECT_TRUE(asked.contains(QString::fromUtf8(GetParam().key))) << asked.toStdString();
    EXPECT_TRUE(asked.contains(FileSystem::FullPath(SettingsPath()))) << asked.toStdString();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(Items(*main.ComboBox4), QStringList{"earlier"});
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.ini")), settings);
    EXPECT_TRUE(Server().Requests().empty());
}

// The first start of an installed program: the server typed into the dialog is saved in that Kelvane.ini, every
// other line kept, and the listing follows at once; an answer the listing would refuse is refused and asked again.
TEST_P(EmptyHost, TheAnsweredServerIsSavedAndTheListingFollows) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nClient=/srv/client\r\n; kept\r\n");
    ServeListing(GetParam().source, ListingOf(R"(<a href="7/">)"));
    TForm1& main = CreateMainWindow();
    int answers = 0;
    ChooseSource(GetParam().source, [&](THostDialog& dialog) {
        // The address as a browser shows it is taken and stored as host:port.
        dialog.Edit1->setText(++answers == 1 ? QStringLiteral("server.example/other")
                                             : QStringLiteral(" http://%1/ ").arg(Server().HostAndPort()));
        dialog.Button1->click();
    });
    EXPECT_EQ(answers, 2);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("ungültig"))) << messages[0].toStdString();
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.ini")),
              QStringLiteral("[Kelvane]\r\nClient=/srv/client\r\n%1=%2\r\n; kept\r\n")
                  .arg(QString::fromUtf8(GetParam().key), Server().HostAndPort())
                  .toUtf8());
    EXPECT_EQ(main.VersionDirs, QStringList{"7"});
    // From now on the server is known: no more questions.
    ChooseSource(GetParam().source);
    EXPECT_EQ(hostQuestions, 2);
    EXPECT_EQ(main.VersionDirs, QStringList{"7"});
}

INSTANTIATE_TEST_SUITE_P(Sources, EmptyHost, ::testing::Values(HostCase{0, "MirrorHost"}, HostCase{1, "UpdateHost"}),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.key); });

TEST_F(MainWindow, HostWithAPathIsRefusedNamingTheKey) {
    Exe().Write(QStringLiteral("Kelvane.ini"),
                QStringLiteral("[Kelvane]\r\nUpdateHost=127.0.0.1:%1/other/\r\n").arg(Server().Port()).toUtf8());
    CreateMainWindow();
    ChooseSource(1);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("\"UpdateHost\"")) << messages[0].toStdString();
    EXPECT_TRUE(Server().Requests().empty());
}

struct FailureCase {
    int status;
    const char* statusLine;
};

class FailedListing : public MainWindow, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedListing, ShowsTheStatusLineAndLeavesTheListEmpty) {
    WriteSettings();
    ServeListing(0, ListingOf(R"(<a href="1/"><a href="2/">)"));
    Server().Serve(BasePath(1),
                   TestHttpServer::Response{.status = GetParam().status,
                                            .body = ListingOf(R"(<a href="3/">)"),
                                            .headers = {{"Location", Server().Url(BasePath(0)).toUtf8()}}});
    TForm1& main = CreateMainWindow();
    ChooseSource(0);
    ChooseVersion(1);
    ASSERT_EQ(main.VersionDirs.size(), 2);

    ChooseSource(1);
    EXPECT_EQ(messages, QStringList{QString::fromUtf8(GetParam().statusLine)});
    EXPECT_EQ(main.ComboBox4->count(), 0);
    EXPECT_EQ(main.ComboBox4->currentIndex(), -1);
    EXPECT_TRUE(main.VersionDirs.isEmpty());
    EXPECT_EQ(main.ComboBox1->currentIndex(), 1) << "the source list keeps the new choice";
    EXPECT_EQ(RequestedPaths(), (QStringList{BasePath(0), BasePath(1)})) << "a redirect must not be followed";

    // The program goes on: a new choice starts a new attempt.
    ChooseSource(0);
    EXPECT_EQ(main.VersionDirs, (QStringList{"1", "2"}));
    EXPECT_EQ(messages.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailedListing,
                         ::testing::Values(FailureCase{404, "HTTP/1.1 404 Not Found"},
                                           FailureCase{500, "HTTP/1.1 500 Internal Server Error"},
                                           FailureCase{301, "HTTP/1.1 301 Moved Permanently"}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return "status_" + std::to_string(info.param.status);
                         });

// The network failure is told in German and names the server it could not reach.
TEST_F(MainWindow, UnreachableSourceShowsAMessageAndLeavesTheListEmpty) {
    WriteSettings();
    Server().Stop();  // nothing listens on the port any more
    TForm1& main = CreateMainWindow();
    ChooseSource(0);
    EXPECT_EQ(messages, QStringList{QStringLiteral("Keine Verbindung zu %1: der Server lehnt die Verbindung ab (an "
                                                   "diesem Port nimmt kein Dienst Verbindungen an).")
                                        .arg(Server().HostAndPort())});
    EXPECT_EQ(main.ComboBox4->count(), 0);
}

// A time-out setting that is no number is shown when it is used, naming the key and the file; nothing is fetched.
TEST_F(MainWindow, InvalidTimeoutSettingIsShownWhenASourceIsChosen) {
    WriteSettings(QStringLiteral("StallTimeout=lang\r\n"));
    ServeListing(0, ListingOf(R"(<a href="1/">)"));
    TForm1& main = CreateMainWindow();
    ChooseSource(0);
    EXPECT_EQ(messages, QStringList{QStringLiteral(
                                        "Die Einstellung \u201eStallTimeout\u201c in %1 ist ungültig: \u201elang\u201c "
                                        "ist keine ganze Zahl von Sekunden ab 1. Bitte den Wert berichtigen oder die "
                                        "Zeile löschen (Vorgabe: 60).")
                                        .arg(QDir(ExeDir()).filePath(QStringLiteral("Kelvane.ini")))});
    EXPECT_TRUE(Server().Requests().empty());
    EXPECT_EQ(main.ComboBox4->count(), 0);
}

TEST_F(MainWindow, FailedListingIsShownInAMessageBoxTitledKelvane) {
    WriteSettings();
    TForm1& main = CreateMainWindow();
    main.show();
    Application::SetPresenter({});  // the real message box this time

    QString title;
    QString text;
    QPointer<QTimer> answer =
        WhenReady([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
                  [&] {
                      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                      title = box->windowTitle();
                      text = box->text();
                      box->accept();
                  });
    ChooseSource(0);  // nothing is served: 404
    delete answer;
    EXPECT_EQ(title, "Kelvane");
    EXPECT_EQ(text, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(main.ComboBox4->count(), 0);
}

TEST_F(MainWindow, SwitchingTheSourceRebuildsTheListWithNothingSelected) {
    WriteSettings();
    WriteVersionNames("20=Zwanzig\r\n");
    ServeListing(0, ListingOf(R"(<a href="10/"><a href="11/">)"));
    ServeListing(1, ListingOf(R"(<a href="20/"><a href="21/"><a href="22/">)"));
    TForm1& main = CreateMainWindow();
    ChooseSource(0);
    ChooseVersion(1);
    ASSERT_EQ(main.ComboBox4->currentIndex(), 1);

    ChooseSource(1);
    EXPECT_EQ(main.VersionDirs, (QStringList{"20", "21", "22"}));
    EXPECT_EQ(Items(*main.ComboBox4), (QStringList{"Zwanzig", "21", "22"}));
    EXPECT_EQ(main.ComboBox4->currentIndex(), -1);
    EXPECT_EQ(main.ComboBox4->currentText(), "");

    // Choosing the same source again rebuilds as well: the choice is gone, the listing asked again.
    ChooseVersion(2);
    ChooseSource(1);
    EXPECT_EQ(main.ComboBox4->currentIndex(), -1);
    EXPECT_EQ(main.ComboBox4->count(), 3);
    EXPECT_EQ(Server().RequestCount(BasePath(1).toUtf8()), 2);
}

TEST_F(MainWindow, AfterARebuildDifferenzPrüfenWaitsForAVersion) {
    WriteSettings();
    ServeListing(0, ListingOf(R"(<a href="10/">)"));
    TForm1& main = CreateMainWindow();
    ChooseSource(0);
    main.Button3->click();
    EXPECT_EQ(RequestedPaths(), QStringList{BasePath(0)}) << "a manifest was fetched without a chosen version";
    EXPECT_TRUE(messages.isEmpty());
}

// "Differenz prüfen" before the choices are made fetches nothing, but says in the status line what is missing.
TEST_F(MainWindow, DifferenzPrüfenWithoutAChoiceSaysWhatIsMissing) {
    ServeListing(1, "<a href=\"1000/\">1000/</a>");
    WriteSettings(QStringLiteral("Client=%1\r\n").arg(InstallDir()));
    TForm1& main = CreateMainWindow();
    main.Button3->click();
    EXPECT_EQ(main.Label7->text(), "Bitte zuerst eine Quelle und dann eine Version wählen.");
    ChooseSource(1);
    main.Button3->click();
    EXPECT_EQ(main.Label7->text(), "Bitte zuerst eine Version wählen.");
    main.ComboBox3->setCurrentIndex(-1);
    ChooseVersion(0);
    main.Button3->click();
    EXPECT_EQ(main.Label7->text(), "Bitte zuerst eine Plattform wählen.");
    EXPECT_EQ(RequestedPaths(), QStringList{BasePath(1)});
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// The window's keys: Ctrl+Q closes it; the buttons added to it carry mnemonics.
TEST_F(MainWindow, CtrlQClosesAndTheNewButtonsHaveMnemonics) {
    TForm1& main = CreateMainWindow();
    main.show();
    QApplication::setActiveWindow(&main);
    EXPECT_EQ(main.Button6->text(), "&Verlauf \u2026");
    EXPECT_EQ(main.Button7->text(), "&Server \u2026");
    EXPECT_EQ(main.Button5->text(), "\u2026");
    QShortcut* quit = nullptr;
    for (QShortcut* shortcut : main.findChildren<QShortcut*>())
        if (shortcut->key() == QKeySequence(Qt::CTRL | Qt::Key_Q)) quit = shortcut;
    ASSERT_NE(quit, nullptr);
    emit quit->activated();
    EXPECT_FALSE(main.isVisible());
}

// "Server …" shows both hosts, the proxy without its login and the bandwidth limit. What it saves is checked as
// kelvane-cli config set checks it (a refusal keeps the dialog open and writes nothing), a proxy left as shown keeps
// its login in the file, and every other line stays.
TEST_F(MainWindow, ServerDialogShowsNoLoginAndWritesOnlyWhatPasses) {
    Exe().Write(QStringLiteral("Kelvane.ini"),
                "[Kelvane]\r\n; mine\r\nMirrorHost=mirror.example\r\nUpdateHost=localhost:1\r\n"
                "Proxy=http://anna:geheim@proxy.example:3128\r\nMaxRate=5M\r\n");
    TForm1& main = CreateMainWindow();
    struct Shown {
        QString mirror, update, proxy, rate, file;
    } shown;
    QString refusal;
    bool stillOpen = false;
    QPointer<QTimer> inside =
        WhenReady([] { return ServerDialog && ServerDialog->isVisible(); },
                  [&] {
                      shown = {ServerDialog->Edit1->text(), ServerDialog->Edit2->text(), ServerDialog->Edit3->text(),
                               ServerDialog->Edit4->text(), ServerDialog->Label5->text()};
                      ServerDialog->Edit4->setText(QStringLiteral("zehn"));
                      ServerDialog->Button1->click();
                      refusal = messages.value(0);
                      stillOpen = ServerDialog->isVisible();
                      ServerDialog->Edit4->setText(QStringLiteral("1M"));
                      ServerDialog->Button1->click();
                  });
    main.Button7->click();
    EXPECT_EQ(shown.mirror, "mirror.example");
    EXPECT_EQ(shown.update, "localhost:1");
    EXPECT_EQ(shown.proxy, "http://proxy.example:3128");
    EXPECT_EQ(shown.rate, "5M");
    EXPECT_TRUE(shown.file.contains(SettingsPath())) << shown.file.toStdString();
    EXPECT_TRUE(refusal.contains(QStringLiteral("\u201eMaxRate\u201c"))) << refusal.toStdString();
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(Exe().Read(QStringLiteral("Kelvane.ini")),
              "[Kelvane]\r\n; mine\r\nMirrorHost=mirror.example\r\nUpdateHost=localhost:1\r\n"
              "Proxy=http://anna:geheim@proxy.example:3128\r\nMaxRate=1M\r\n");
    EXPECT_EQ(main.Label7->text(), QStringLiteral("Server-Einstellungen gespeichert in %1.").arg(SettingsPath()));
}

// A source whose server cannot be reached names where its server is set and offers "Server …"; the host saved
// there is used at once: the listing follows without choosing the source again.
TEST_F(MainWindow, AFailedConnectionOffersServerAndTheListingFollowsTheNewHost) {
    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nUpdateHost=localhost:1\r\n");
    ServeListing(1, "<a href=\"1000/\">1000/</a><a href=\"1001/\">1001/</a>");
    TForm1& main = CreateMainWindow();
    takeOffer = [](const QString&, const QString& action) { return action == QStringLiteral("Server \u2026"); };
    QPointer<QTimer> inside = WhenReady([] { return ServerDialog && ServerDialog->isVisible(); },
                                        [this] {
                                            ServerDialog->Edit2->setText(Server().HostAndPort());
                                            ServerDialog->Button1->click();
                                        });
    ChooseSource(1);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith("Keine Verbindung zu localhost:1: ")) << messages[0].toStdString();
    ASSERT_EQ(offers.size(), 1);
    EXPECT_EQ(offers[0], QStringLiteral("Der Server der Quelle \u201eab 3.0.11\u201c steht in der Einstellung "
                                        "\u201eUpdateHost\u201c von %1; \u201eServer \u2026\u201c ändert ihn.")
                             .arg(SettingsPath()));
    EXPECT_EQ(Stored(QStringLiteral("UpdateHost")), Server().HostAndPort());
    EXPECT_EQ(Items(*main.ComboBox4), (QStringList{"1000", "1001"}));
    EXPECT_EQ(main.ComboBox4->currentIndex(), -1);
}

// The program's arguments: --help, --version and Qt's own options pass; anything else is refused by name.
TEST(MainWindowArguments, AnUnknownOptionOrArgumentIsRefusedByName) {
    const struct {
        QStringList arguments;
        const char* refused;  // a part of the message; empty: accepted
    } cases[] = {
        {{}, ""},
        {{"--help"}, ""},
        {{"-V"}, ""},
        {{"-platform", "offscreen"}, ""},
        {{"-style=fusion", "-reverse"}, ""},
        {{"--foo"}, "unbekannte Option \u201e--foo\u201c"},
        {{"-platform", "xcb", "-x"}, "unbekannte Option \u201e-x\u201c"},
        {{"/opt/client"}, "unerwartetes Argument \u201e/opt/client\u201c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        const std::optional<QString> refusal = Application::RefusedArgument(c.arguments);
        EXPECT_EQ(refusal.has_value(), *c.refused != 0);
        if (refusal) {
            EXPECT_TRUE(refusal->startsWith("kelvane: ")) << refusal->toStdString();
            EXPECT_TRUE(refusal->contains(QString::fromUtf8(c.refused))) << refusal->toStdString();
        }
    }
}

TEST_F(MainWindow, SettingTheSourceFromCodeFetchesNothing) {
    WriteSettings();
    TForm1& main = CreateMainWindow();
    main.ComboBox1->setCurrentIndex(1);
    EXPECT_TRUE(Server().Requests().empty());
    EXPECT_EQ(main.ComboBox4->count(), 0);
}

// --- Wait cursor -----------------------------------------------------------------------------------------------

TEST_F(MainWindow, ShowsTheWaitCursorWhileTheListingArrivesAndRestoresItAfterwards) {
    WriteSettings();
    QByteArray links;
    for (int i = 0; i < 2000; ++i) links += "<a href=\"" + QByteArray::number(i) + "/\">\n";
    Server().Serve(BasePath(0), TestHttpServer::Response{.body = ListingOf(links), .pieceSize = 4096});
    TForm1& main = CreateMainWindow();

    int calls = 0;
    int waiting = 0;
    main.IdHTTP1.SetWorkHandler([&](qint64) {
        ++calls;
        const QCursor* cursor = QApplication::overrideCursor();
        if (cursor && cursor->shape() == Qt::WaitCursor) ++waiting;
    });
    ChooseSource(0);
    ASSERT_GT(calls, 0);
    EXPECT_EQ(waiting, calls);
    EXPECT_EQ(main.VersionDirs.size(), 2000);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor outlived the listing";

    ChooseSource(1);  // 404
    EXPECT_EQ(messages.size(), 1);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor outlived a failed listing";

    Exe().Write(QStringLiteral("Kelvane.ini"), "[Kelvane]\r\nMirrorHost=server.example/other\r\n");
    ChooseSource(0);
    EXPECT_EQ(messages.size(), 2);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor outlived a refused host";
}

// --- The application's error handler --------------------------------------------------------------------------

// A receiver whose event handler fails in the way its name says.
class FailingReceiver : public QObject {
public:
    enum class Failure { KelvaneError, StdError, OutOfMemory, None };
    Failure failure = Failure::None;
    int handled = 0;

    bool event(QEvent* event) override {
        if (event->type() != QEvent::User) return QObject::event(event);
        ++handled;
        switch (failure) {
            case Failure::KelvaneError:
                throw Error(QStringLiteral("Datei C:\\x kann nicht geöffnet werden."));
            case Failure::StdError:
                throw std::runtime_error("kaputt");
            case Failure::OutOfMemory:
                throw std::bad_alloc();
            case Failure::None:
                break;
        }
        return true;
    }
};

TEST_F(MainWindow, ErrorHandlerShowsTheMessageOfAFailedEventAndGoesOn) {
    FailingReceiver receiver;
    const std::pair<FailingReceiver::Failure, QString> cases[] = {
        {FailingReceiver::Failure::KelvaneError, QStringLiteral("Datei C:\\x kann nicht geöffnet werden.")},
        {FailingReceiver::Failure::StdError, QStringLiteral("kaputt")},
        {FailingReceiver::Failure::OutOfMemory, QStringLiteral("Zu wenig Arbeitsspeicher.")},
    };
    for (const auto& [failure, message] : cases) {
        receiver.failure = failure;
        QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
        QCoreApplication::processEvents();
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_EQ(messages.takeLast(), message);
    }
    receiver.failure = FailingReceiver::Failure::None;
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.handled, 4);
    EXPECT_TRUE(messages.isEmpty());
}

}  // namespace
}  // namespace kelvane::test
