// "Differenz prüfen": fetching the manifest, its copy beside the executable, and the difference window it fills.
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>

#include "gui/DifferenceCheck.h"
#include "platform/FileSystem.h"

namespace kelvane::test {
namespace {

using Row = QStringList;

// The row a manifest entry gives before the comparison has filled the local columns.
Row ExpectedRow(const QString& file, const QString& size, const QString& md5, const QString& imageSize,
                const QString& imageMd5, const QString& imagePath) {
    // Builds the row as the list shows it right after filling, with the two local columns still
    // empty. The manifest entry "x\y.dat.gz=m1::10::m2::20::x/y.dat" gives ExpectedRow("x/y.dat",
    // "20", "m2", "10", "m1", "x/y.dat.gz"). The fifth field becomes the caption, the fourth and
    // third become the target size and digest, the second and first become the image size and
    // digest, and the key, with "\" turned into "/", becomes the image path.
    return {file, QString(), QString(), size, md5, imageSize, imageMd5, imagePath};
}

// Writes one bracketed line per row with the cells joined by " | ", so a failed row comparison
// prints readable rows.
std::string Printable(const QList<QStringList>& rows) {
    std::string text;
    for (const QStringList& row : rows) text += "[" + row.join(" | ").toStdString() + "]\n";
    return text;
}

using DifferenceWindow = DifferenceCheck;

// ---- The manifest and its copy ----

TEST_F(DifferenceWindow, AsksForTheManifestOfTheChosenSourceVersionAndPlatform) {
    // platform is the index set on ComboBox3; platformName is the text that index must put into
    // the manifest's file name and section header.
    struct Case {
        int source;
        int platform;
        QString platformName;
    };
    // Each case changes the source and the platform, so the request path has to follow both
    // choices. Index 0 gives linux_amd64, 4 gives win64 and 2 gives macosx.
    for (const Case& c : {Case{0, 0, "linux_amd64"}, Case{1, 4, "win64"}, Case{0, 2, "macosx"}}) {
        SCOPED_TRACE(c.platformName.toStdString());
        ChooseSource(c.source);
        ChooseVersion(0);
        Main().ComboBox3->setCurrentIndex(c.platform);
        ServeManifest("[bin_" + c.platformName.toUtf8() + "]\r\nk=a::1::b::2::f.dat\r\n", c.source, c.platformName);
        // Choosing a source fetches its listing, so the requests are cleared here; afterwards only
        // the manifest fetch is counted.
        Server().ClearRequests();

        const ShownList shown = Check();
        EXPECT_EQ(RequestedPaths(), QStringList{ManifestPath(c.source, c.platformName)});
        // The manifest has no common_client section, yet that group is still listed first and
        // stays empty.
        EXPECT_EQ(shown.groups, (QStringList{"common_client", "bin_" + c.platformName}));
        EXPECT_EQ(shown.groupSizes, (QList<int>{0, 1}));
    }
}

// Five spellings of one manifest must all leave the same CRLF copy and the same rows.
TEST_F(DifferenceWindow, KeepsTheManifestBesideTheExecutableWithCrLfLineEnds) {
    // The literal is split after "\xc3\x9f" because "e" is a hex digit and would otherwise be read
    // as part of that escape.
    const QByteArray crlf =
        "[common_client]\r\nx\\y.dat.gz=m1::10::m2::20::x/y.dat\r\n"
        "[bin_win32]\r\nk\xc3\xa4.gz=m3::30::m4::40::D\xc3\xa4ten/Gr\xc3\xb6\xc3\x9f"
        "e.dat\r\n";
    const QByteArray lf = QByteArray(crlf).replace("\r\n", "\n");
    const QByteArray crOnly = QByteArray(crlf).replace("\r\n", "\r");
    const QByteArray noFinalBreak = crlf.chopped(2);
    // The explicit length 31 is needed because the added bytes start with a NUL, which the
    // one-argument constructor would stop at. The copy still equals crlf, so the section after the
    // NUL is neither written nor listed.
    const QByteArray endsAtNul = crlf + QByteArray("\0[bin_win32]\r\nz=1::2::3::4::z\r\n", 31);

    QList<QStringList> firstRows;
    for (const QByteArray& body : {crlf, lf, crOnly, noFinalBreak, endsAtNul}) {
        SCOPED_TRACE(body.toStdString());
        ServeManifest(body);
        const ShownList shown = Check();
        EXPECT_EQ(Copy(), crlf);
        // The rows from the first body, plain CRLF, are the reference that every other body is
        // compared with.
        if (firstRows.isEmpty()) firstRows = shown.rows;
        EXPECT_EQ(shown.rows, firstRows) << Printable(shown.rows);
    }
    ASSERT_EQ(firstRows.size(), 2);
    EXPECT_EQ(firstRows[1][kColumnFile], QStringLiteral("Däten/Größe.dat"));
    // The key's UTF-8 bytes come through decoded: "k\xc3\xa4.gz" becomes the image path "kä.gz".
    EXPECT_EQ(firstRows[1][kColumnImagePath], QStringLiteral("kä.gz"));
}

TEST_F(DifferenceWindow, AnEmptyManifestGivesAnEmptyCopyAndTwoEmptyGroups) {
    // An older copy exists first, so the check below shows that an empty download replaces it with
    // an empty file and does not leave it in place.
    Exe().Write("Kelvane.tmp", "[common_client]\r\nold=1::2::3::4::old.dat\r\n");
    ServeManifest(QByteArray());
    const ShownList shown = Check();
    ASSERT_TRUE(shown.window);
    EXPECT_EQ(Copy(), QByteArray());
    EXPECT_EQ(shown.groups, (QStringList{"common_client", "bin_win32"}));
    EXPECT_EQ(shown.groupSizes, (QList<int>{0, 0}));
}

TEST_F(DifferenceWindow, AFailedFetchShowsTheStatusLineCreatesNoWindowAndKeepsTheOldCopy) {
    Exe().Write("Kelvane.tmp", "old copy\r\n");
    // Form2 also stays null, so no window object is made at all, hidden or otherwise.
    const ShownList shown = Check();  // nothing is served at the manifest's path
    EXPECT_FALSE(shown.window);
    EXPECT_FALSE(Form2);
    // A manifest the server does not have is named in German: which version, which platform.
    EXPECT_EQ(messages, QStringList{"Für Version 4711 gibt es auf dem Server kein Manifest für win32 (HTTP 404)."});
    EXPECT_EQ(Copy(), "old copy\r\n");

    // After a successful check, a failed one leaves that window as the newest and its copy in place.
    ServeManifest("[common_client]\r\nk=a::1::b::2::f.dat\r\n");
    const ShownList first = Check();
    ASSERT_TRUE(first.window);
    // A 500 reply with a body still counts as failed: its body is not written, and the message is
    // the HTTP status line.
    Server().Serve(ManifestPath(), TestHttpServer::Response{.status = 500, .body = "[common_client]\r\n"});
    messages.clear();
    EXPECT_FALSE(Check().window);
    EXPECT_EQ(messages, QStringList{"HTTP/1.1 500 Internal Server Error"});
    // The failed check leaves Form2 on the first window and the copy holding the first manifest.
    EXPECT_EQ(Form2.data(), first.window.data());
    EXPECT_EQ(Copy(), "[common_client]\r\nk=a::1::b::2::f.dat\r\n");
}

TEST_F(DifferenceWindow, ACopyThatCannotBeWrittenShowsTheCreationMessageAndCreatesNoWindow) {
    // Only the fixed prefix of the message is checked, because the text after it is the system's
    // error text for the failed creation.
    ASSERT_TRUE(QDir(ExeDir()).mkdir("Kelvane.tmp"));  // a directory where the copy goes fails even for root
    ServeManifest("[common_client]\r\nk=a::1::b::2::f.dat\r\n");
    EXPECT_FALSE(Check().window);
    EXPECT_FALSE(Form2);
    ASSERT_EQ(messages.size(), 1);
    const QString copy = FileSystem::FullPath(Exe().Path("Kelvane.tmp"));
    EXPECT_TRUE(messages[0].startsWith("Datei " + copy + " kann nicht erstellt werden. ")) << messages[0].toStdString();
}

// Each of the three checks below lacks exactly one choice: first the version, then the platform,
// then the source. None of them may fetch, report anything or write a copy.
TEST_F(DifferenceWindow, DoesNothingWithoutSourcePlatformOrVersion) {
    ServeManifest("[common_client]\r\nk=a::1::b::2::f.dat\r\n");
    // A listing that fails leaves no version to choose.
    Server().Serve(BasePath(0), TestHttpServer::Response{.status = 404});
    ChooseSource(0);
    ASSERT_EQ(Main().ComboBox4->currentIndex(), -1);
    messages.clear();
    Server().ClearRequests();
    EXPECT_FALSE(Check().window);

    ChooseSource(1);
    ChooseVersion(0);
    Main().ComboBox3->setCurrentIndex(-1);
    EXPECT_FALSE(Check().window);

    // The platform is set again before the source is cleared, so this last check lacks only the
    // source.
    Main().ComboBox3->setCurrentIndex(3);
    Main().ComboBox1->setCurrentIndex(-1);
    EXPECT_FALSE(Check().window);

    EXPECT_FALSE(Form2);
    for (const int source : {0, 1}) EXPECT_EQ(Server().RequestCount(ManifestPath(source).toUtf8()), 0);
    EXPECT_EQ(messages, QStringList());
    EXPECT_FALSE(QFile::exists(Exe().Path("Kelvane.tmp")));
}

// ---- The difference list ----

TEST_F(DifferenceWindow, ListsEachEntryOfTheTwoSectionsInFileOrderUnderItsSection) {
    // The file lists bin_win32 before common_client, but the groups come out common_client first.
    // The bin_win64 and extra sections add nothing, and within a section the rows keep file order
    // (p2 before p1).
    ServeManifest(
        "[bin_win32]\r\n"
        "p2.gz=e::5::f::6::bin/p2.dll\r\n"
        "p1.gz=g::7::h::8::bin/p1.dll\r\n"
        "[bin_win64]\r\nw.gz=1::2::3::4::other-platform.dll\r\n"
        "[common_client]\r\n"
        "x\\y.dat.gz=m1::10::m2::20::x/y.dat\r\n"
        "a\\b\\c.gz=c1::11::c2::21::a/b/c\r\n"
        "[extra]\r\nq.gz=1::2::3::4::q\r\n");
    const ShownList shown = Check();
    EXPECT_EQ(shown.groups, (QStringList{"common_client", "bin_win32"}));
    EXPECT_EQ(shown.groupSizes, (QList<int>{2, 2}));
    const QList<Row> expected = {
        ExpectedRow("x/y.dat", "20", "m2", "10", "m1", "x/y.dat.gz"),
        ExpectedRow("a/b/c", "21", "c2", "11", "c1", "a/b/c.gz"),
        ExpectedRow("bin/p2.dll", "6", "f", "5", "e", "p2.gz"),
        ExpectedRow("bin/p1.dll", "8", "h", "7", "g", "p1.gz"),
    };
    // The files are missing, so the comparison has checked every row and left the local columns empty.
    EXPECT_EQ(shown.rows, expected) << Printable(shown.rows);
    EXPECT_EQ(shown.marks, (QList<bool>{true, true, true, true}));
}

TEST_F(DifferenceWindow, RowsStartUnchecked) {
    // An installed file that matches its entry keeps the mark the row was made with.
    const QByteArray content = "content";
    Install().Write("x/y.dat", content);
    // The installed file is seven bytes long and the entry gives size 7 and its digest, so the row
    // matches and keeps the unchecked mark it was made with.
    ServeManifest("[common_client]\r\nx\\y.dat.gz=m1::10::" + Md5Text(content).toLatin1() + "::7::x/y.dat\r\n");
    const ShownList shown = Check();
    EXPECT_EQ(shown.marks, QList<bool>{false});
}

TEST_F(DifferenceWindow, EntriesWithFewerThanFiveFieldsAddNoRow) {
    // Only the six-field entry and the one with an empty second field make rows. The sixth field
    // is dropped, and the key "six" is used unchanged as the image path. An empty fifth field
    // makes no row, just as four fields or an empty value make none.
    ServeManifest(
        "[common_client]\r\n"
        "four=m1::10::m2::20\r\n"
        "emptyFifth=m1::10::m2::20::\r\n"
        "six=m1::10::m2::20::six.dat::extra\r\n"
        "empty=\r\n"
        "emptyMiddle=m1::::m2::20::middle.dat\r\n");
    const ShownList shown = Check();
    EXPECT_EQ(shown.rows, (QList<Row>{ExpectedRow("six.dat", "20", "m2", "10", "m1", "six"),
                                      ExpectedRow("middle.dat", "20", "m2", "", "m1", "emptyMiddle")}))
        << Printable(shown.rows);
}

TEST_F(DifferenceWindow, AManifestWithoutThePlatformSectionListsOnlyTheCommonRows) {
    // With no bin_win32 section the platform group is still shown, with zero rows, and bin_win64
    // is ignored.
    ServeManifest("[common_client]\r\nk=a::1::b::2::f.dat\r\n[bin_win64]\r\nw=a::1::b::2::w.dll\r\n");
    const ShownList shown = Check();
    EXPECT_EQ(shown.groups, (QStringList{"common_client", "bin_win32"}));
    EXPECT_EQ(shown.groupSizes, (QList<int>{1, 0}));
}

TEST_F(DifferenceWindow, EachCheckBuildsANewWindowFromANewDownload) {
    ServeManifest("[common_client]\r\nk=a::1::b::2::f.dat\r\n[bin_win32]\r\nw=c::3::d::4::w.dll\r\n");
    // The property marks the first window object, so if the second check showed it again, the
    // marker would show up below.
    const ShownList first = Check([](TForm2& window) { window.setProperty("firstCheck", true); });
    const ShownList second = Check();
    ASSERT_TRUE(second.window);
    EXPECT_FALSE(second.window->property("firstCheck").isValid()) << "the first window was shown again";
    EXPECT_EQ(Form2.data(), second.window.data());
    EXPECT_EQ(second.rows, first.rows);
    EXPECT_EQ(second.groups, first.groups);
    EXPECT_EQ(Server().RequestCount(ManifestPath().toUtf8()), 2);
    // The first window has either been destroyed, which leaves its QPointer null, or has been
    // hidden.
    EXPECT_TRUE(!first.window || !first.window->isVisible());
}

// ---- The window ----

// A difference window of its own, with two groups and three rows, shown (offscreen) so that it is laid out.
class DifferenceWindowLayout : public GuiFixture {
protected:
    // The window is shown and events are processed, so rows and header sections have real geometry
    // for Click and for the layout checks.
    void SetUp() override {
        GuiFixture::SetUp();
        form = std::make_unique<TForm2>();
        const int common = form->AddGroup("common_client");
        const int platform = form->AddGroup("bin_win64");
        form->AddRow(common, {"a.dat", "1", "m1", "2", "i1", "a.gz"});
        form->AddRow(common, {"b.dat", "3", "m3", "4", "i3", "b.gz"});
        form->AddRow(platform, {"c.dll", "5", "m5", "6", "i5", "c.gz"});
        rows = form->Rows();
        form->show();
        QApplication::processEvents();
    }

    QTreeWidget& List() { return *form->ListView1; }

    // Aims 20 pixels into the given column's header section and 4 pixels below the row's top edge,
    // in viewport coordinates. The press and the release go straight to the viewport, as a real
    // click would arrive.
    void Click(QTreeWidgetItem* row, int column, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const QPoint at =
            List().visualItemRect(row).topLeft() + QPoint(List().header()->sectionViewportPosition(column) + 20, 4);
        const QPoint global = List().viewport()->mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, modifiers);
        QApplication::sendEvent(List().viewport(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, modifiers);
        QApplication::sendEvent(List().viewport(), &release);
    }

    // Whether asking to edit that cell in place opens an editor.
    bool OpensEditor(QTreeWidgetItem* item, int column) {
        List().editItem(item, column);
        QApplication::processEvents();
        QLineEdit* editor = List().viewport()->findChild<QLineEdit*>();
        const bool opened = editor && editor->isVisible();
        if (opened) List().closePersistentEditor(item, column);
        if (editor) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(editor, &escape);
            QApplication::processEvents();
        }
        return opened;
    }

    std::unique_ptr<TForm2> form;
    QList<QTreeWidgetItem*> rows;
};

// Where the screen has room the window opens at its own size; on a 1024x768 screen it opens smaller, wholly on
// that screen with "Installieren" in sight.
TEST(DifferenceWindowOnScreen, OpensAtItsSizeWhereItFitsAndSmallerWhereNot) {
    QWidget large;
    large.setGeometry(200, 200, 384, 178);
    // Under a parent on the large screen, the window keeps its designed size of 1240x648.
    const TForm2 roomy(&large);
    EXPECT_EQ(roomy.size(), QSize(1240, 648));

    QWidget small;
    // The parent is placed inside kSmallScreen, so the window it owns belongs to that 1024x768
    // screen; the assert fails early if the test setup has no such screen.
    small.setGeometry(kSmallScreen.x() + 300, kSmallScreen.y() + 500, 384, 178);
    ASSERT_EQ(QGuiApplication::screenAt(small.geometry().center())->availableGeometry(), kSmallScreen)
        << "the tests' second screen is missing";
    TForm2 cramped(&small);
    cramped.show();  // lays out its buttons
    const QRect frameless = cramped.geometry();
    EXPECT_TRUE(kSmallScreen.contains(frameless))
        << frameless.x() << "," << frameless.y() << " " << frameless.width() << "x" << frameless.height();
    // 16 pixels of width and 48 of height are left free, so a frame and title bar still fit on the
    // screen.
    EXPECT_LE(frameless.width(), 1024 - 16);
    EXPECT_LE(frameless.height(), 768 - 48);  // room for a title bar
    // Button1, "Installieren", must lie wholly inside the window's own rectangle, which means it
    // is visible.
    EXPECT_TRUE(QRect(QPoint(0, 0), cramped.size()).contains(cramped.Button1->geometry()));
}

TEST_F(DifferenceWindowLayout, IsTheResizableDifferenceWindow) {
    EXPECT_EQ(form->windowTitle(), "Differenz");
    EXPECT_EQ(form->size(), QSize(1240, 648));
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_NE(form->minimumSize(), form->maximumSize());
    EXPECT_EQ(form->font().family(), "Tahoma");
    EXPECT_EQ(form->font().pixelSize(), 11);
    EXPECT_TRUE(form->autoFillBackground());
    EXPECT_EQ(form->backgroundRole(), QPalette::Button);
    // The comparison timer is idle until the window is shown, and it fires after 1 ms.
    EXPECT_FALSE(form->Timer1->isActive());
    EXPECT_EQ(form->Timer1->interval(), 1);
}

TEST_F(DifferenceWindowLayout, HasTheEightColumnsWithTheirCaptionsAlignmentsAndWidths) {
    struct Column {
        QString caption;
        Qt::Alignment alignment;
        int width;
    };
    const Column columns[kColumnCount] = {
        {"Datei", Qt::AlignLeft, 250},      {"Deine Größe", Qt::AlignRight, 80}, {"Dein MD5", Qt::AlignLeft, 150},
        {"Ziel-Größe", Qt::AlignRight, 80}, {"Ziel-MD5", Qt::AlignLeft, 150},    {"LZMA-Größe", Qt::AlignRight, 80},
        {"LZMA-MD5", Qt::AlignLeft, 150},   {"LZMA-Pfad", Qt::AlignLeft, 250},
    };
    ASSERT_EQ(List().columnCount(), kColumnCount);
    for (int c = 0; c < kColumnCount; ++c) {
        SCOPED_TRACE(columns[c].caption.toStdString());
        EXPECT_EQ(List().headerItem()->text(c), columns[c].caption);
        EXPECT_EQ(List().columnWidth(c), columns[c].width);
        // The vertical flags are masked off, so only left or right alignment is compared, for the
        // header and for every row.
        EXPECT_EQ(Qt::Alignment(List().headerItem()->textAlignment(c)) & Qt::AlignHorizontal_Mask,
                  columns[c].alignment);
        for (const QTreeWidgetItem* row : rows)
            EXPECT_EQ(Qt::Alignment(row->textAlignment(c)) & Qt::AlignHorizontal_Mask, columns[c].alignment);
    }
}

TEST_F(DifferenceWindowLayout, GroupsRowsUnderTheirSectionWithACheckBoxInEveryRow) {
    ASSERT_EQ(List().topLevelItemCount(), 2);
    EXPECT_EQ(List().topLevelItem(0)->text(kColumnFile), "common_client");
    EXPECT_EQ(List().topLevelItem(1)->text(kColumnFile), "bin_win64");
    EXPECT_EQ(form->GroupHeader(rows[0]), "common_client");
    EXPECT_EQ(form->GroupHeader(rows[2]), "bin_win64");
    for (int g = 0; g < 2; ++g) {
        const QTreeWidgetItem* group = List().topLevelItem(g);
        EXPECT_TRUE(group->isExpanded());
        // A group header has no check state data at all, so it shows no box, and it cannot be
        // selected, edited or checked.
        EXPECT_FALSE(group->data(kColumnFile, Qt::CheckStateRole).isValid()) << "a header has no check box";
        EXPECT_FALSE(group->flags() & (Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsUserCheckable));
    }
    for (const QTreeWidgetItem* row : rows) {
        EXPECT_TRUE(row->flags() & Qt::ItemIsUserCheckable);
        EXPECT_EQ(row->checkState(kColumnFile), Qt::Unchecked);
    }
}

// Space toggles only the current row, rows[1], and a second press clears it again.
TEST_F(DifferenceWindowLayout, TheUserTogglesARowsMarkWithTheSpaceKey) {
    List().setCurrentItem(rows[1]);
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(&List(), &space);
    EXPECT_EQ(RowMarks(*form), (QList<bool>{false, true, false}));
    QApplication::sendEvent(&List(), &space);
    EXPECT_EQ(RowMarks(*form), (QList<bool>{false, false, false}));
}

TEST_F(DifferenceWindowLayout, SelectsOneWholeRowAtATime) {
    Click(rows[0], kColumnTargetMd5);
    EXPECT_EQ(List().selectedItems(), QList<QTreeWidgetItem*>{rows[0]});
    // Clicking a single cell selects all eight cells of its row.
    EXPECT_EQ(List().selectionModel()->selectedIndexes().size(), kColumnCount);

    // Ctrl-click and Shift-click replace the selection and do not extend it, so only one row is
    // ever selected.
    Click(rows[2], kColumnImagePath, Qt::ControlModifier);
    EXPECT_EQ(List().selectedItems(), QList<QTreeWidgetItem*>{rows[2]});
    Click(rows[1], kColumnFile, Qt::ShiftModifier);
    EXPECT_EQ(List().selectedItems(), QList<QTreeWidgetItem*>{rows[1]});
}

TEST_F(DifferenceWindowLayout, OnlyTheCaptionIsEditedInPlace) {
    // Every column but the caption refuses an editor, and so does a group header's caption.
    for (int c = 1; c < kColumnCount; ++c) EXPECT_FALSE(OpensEditor(rows[0], c)) << c;
    EXPECT_FALSE(OpensEditor(List().topLevelItem(0), kColumnFile));

    List().editItem(rows[1], kColumnFile);
    QApplication::processEvents();
    auto* editor = List().viewport()->findChild<QLineEdit*>();
    ASSERT_TRUE(editor);
    editor->setText("renamed/b.dat");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(editor, &enter);
    QApplication::processEvents();
    EXPECT_EQ(rows[1]->text(kColumnFile), "renamed/b.dat");
    // Committing the new caption with Return changes only that cell; the image path keeps "b.gz".
    EXPECT_EQ(rows[1]->text(kColumnImagePath), "b.gz");
}

TEST_F(DifferenceWindowLayout, KeepsTheListAndButtonsInPlaceWhenResized) {
    EXPECT_EQ(form->Button1->text(), "Installieren");
    EXPECT_EQ(form->Button4->text(), "Zurück");
    const QSize sizes[] = {QSize(1240, 648), QSize(700, 400), QSize(1600, 900)};
    for (const QSize& size : sizes) {
        SCOPED_TRACE(size.width());
        form->resize(size);
        QApplication::processEvents();
        const int w = form->width();
        const int h = form->height();
        // The list keeps an 8-pixel margin on three sides and leaves 40 pixels at the bottom for
        // the buttons.
        EXPECT_EQ(List().geometry(), QRect(8, 8, w - 16, h - 48));
        EXPECT_EQ(form->Button1->size(), QSize(96, 24));
        EXPECT_EQ(form->Button4->size(), QSize(96, 24));
        EXPECT_EQ(form->Button4->geometry().topLeft(), QPoint(8, h - 32));
        // QRect::topRight reports x + width - 1, so w - 9 puts Button1's right edge 8 pixels
        // inside the window. At w = 700, the button covers x 596 to 691.
        EXPECT_EQ(form->Button1->geometry().topRight(), QPoint(w - 9, h - 32));
    }
}

TEST_F(DifferenceWindowLayout, TabGoesFromTheListToInstallToBack) {
    QList<QWidget*> order;
    QWidget* w = form.get();
    // Follows the focus chain for at most 50 steps, skipping the list's viewport, and records the
    // three widgets in the order first reached. The walk stops once a recorded widget comes round
    // again.
    for (int i = 0; i < 50 && order.size() < 4; ++i) {
        w = w->nextInFocusChain();
        if (w == List().viewport()) continue;
        if ((w == form->ListView1 || w == form->Button1 || w == form->Button4) && !order.contains(w))
            order << w;
        else if (order.contains(w))
            break;
    }
    EXPECT_EQ(order, (QList<QWidget*>{form->ListView1, form->Button1, form->Button4}));
}

// ---- Closing the shown window ----

TEST_F(DifferenceWindow, EscapeBackAndTheCloseBoxEndTheShowingWithTheCancelResult) {
    ServeManifest("[common_client]\r\nk=a::1::b::2::f.dat\r\n");
    const std::function<void(TForm2&)> ways[] = {
        [](TForm2& window) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(window.ListView1, &escape);
        },
        [](TForm2& window) { window.Button4->click(); },
        [](TForm2& window) { window.close(); },
    };
    for (const auto& close : ways) {
        bool closedByIt = false;
        const ShownList shown = Check([&](TForm2& window) {
            // The result is set to -1 first, so QDialog::Rejected afterwards can only come from
            // the way the window was closed.
            window.setResult(-1);
            close(window);
            // This is read right after the close, while the showing is still in progress, to prove
            // that this way of closing hid the window.
            closedByIt = !window.isVisible();
        });
        ASSERT_TRUE(shown.window);
        EXPECT_TRUE(closedByIt);
        EXPECT_EQ(shown.window->result(), QDialog::Rejected);
    }
    EXPECT_EQ(messages, QStringList());
}

TEST_F(DifferenceWindow, IsShownCentredOverTheMainWindow) {
    ServeManifest("[common_client]\r\nk=a::1::b::2::f.dat\r\n");
    // The main window is shown so that its frame geometry is real. The 40-pixel tolerance allows
    // for differing frame decorations.
    Main().show();
    QPoint offset;
    Check([&](TForm2& window) { offset = window.frameGeometry().center() - Main().frameGeometry().center(); });
    EXPECT_LE(offset.manhattanLength(), 40);
}

}  // namespace
}  // namespace kelvane::test
