#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/SizeText.h"
#include "guisupport/GuiFixture.h"
#include "platform/AntiFreeze.h"
#include "platform/FileSystem.h"
#include "support/GzipMembers.h"

namespace kelvane::test {
namespace {

using namespace std::chrono_literals;

const QString kCommon = QStringLiteral("common_client");
const QString kPlatform = QStringLiteral("bin_win32");  // the main window's default platform
const QString kVersion = QStringLiteral("1000");

QByteArray GzipMember(const QByteArray& content) {
    return test::ZlibGzipMember(content);
}

// Content that deflate can hardly shrink, so an image is about as large as its file.
QByteArray Noise(qsizetype length, std::uint32_t seed) {
    QByteArray bytes(length, Qt::Uninitialized);
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

QString Md5(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// One file of the served version: its manifest entry and the answer the server gives for its image.
struct ServedFile {
    ServedFile(QString path, QByteArray fileContent, QString fileSection = kCommon)
        : installedPath(std::move(path)), content(std::move(fileContent)), section(std::move(fileSection)) {
        response.contentType = "application/octet-stream";
        response.body = GzipMember(content);
        listedSize = QString::number(response.body.size());
    }

    QString ImagePath() const { return installedPath + QStringLiteral(".gz"); }
    qsizetype ImageSize() const { return response.body.size(); }

    QString installedPath;
    QByteArray content;
    QString section;
    QString listedSize;  // "LZMA-Größe" as the manifest states it
    TestHttpServer::Response response;
};

ServedFile Slow(ServedFile file, qsizetype pieceSize, std::chrono::milliseconds pieceDelay) {
    file.response.pieceSize = pieceSize;
    file.response.pieceDelay = pieceDelay;
    return file;
}

// The download bar as the window's own thread shows it while the work runs, with the finished downloads' total at
// that moment: the pair tells which transfer of an install a report belongs to.
struct WorkReport {
    std::int64_t downloadedTotal = 0;
    qint64 count = 0;   // what the bar shows beyond the finished downloads: the running transfers
    int barValue = -1;  // the download bar at that moment, if a download window existed
    int barMaximum = -1;
    int unpackValue = -1;  // the unpack bar at that moment
    int unpackMaximum = -1;
};

class DownloadWindow : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        titleRecorder_ = std::make_unique<TitleRecorder>(titles);
        qApp->installEventFilter(titleRecorder_.get());
    }

    void TearDown() override {
        qApp->removeEventFilter(titleRecorder_.get());
        GuiFixture::TearDown();
    }

    // Serves the listing with one version whose manifest lists the files, and every file's image.
    void Publish(const std::vector<ServedFile>& files) {
        published_ = files;
        Server().Serve(BasePath(1),
                       TestHttpServer::Response{.body = "<html><body><a href=\"" + kVersion.toUtf8() + "/\">" +
                                                        kVersion.toUtf8() + "/</a></body></html>"});
        QByteArray manifest = "[update]\r\nversion=" + kVersion.toUtf8() + "\r\n";
        for (const QString& section : {kCommon, kPlatform}) {
            manifest += "[" + section.toUtf8() + "]\r\n";
            for (const ServedFile& file : files) {
                if (file.section != section) continue;
                const QStringList fields = {Md5(file.response.body), file.listedSize, Md5(file.content),
                                            QString::number(file.content.size()), file.installedPath};
                manifest += (file.ImagePath() + u'=' + fields.join(QStringLiteral("::"))).toUtf8() + "\r\n";
                Server().Serve(ImageServerPath(file), file.response);
            }
        }
        Server().Serve(BasePath(1) + kVersion + QStringLiteral("/client_win32.ini"),
                       TestHttpServer::Response{.contentType = "text/plain", .body = manifest});
    }

    static QString ImageServerPath(const ServedFile& file) {
        return BasePath(1) + kVersion + u'/' + file.section + u'/' + file.ImagePath();
    }

    // The main window with the update host and the one version chosen, installing into target.
    void OpenMainWindow(const std::optional<QString>& target = std::nullopt) {
        WriteSettings(settingsLines);
        CreateMainWindow();
        Main().Edit1->setText(target.value_or(InstallDir()));
        ChooseSource(1);
        ChooseVersion(0);
        ASSERT_EQ(Main().VersionDirs, QStringList{kVersion});
        // The downloads run on threads of their own; the window's thread moves the bar and takes events meanwhile,
        // so a timer there sees the bar as the user does.
        barWatch_.setInterval(1);
        QObject::connect(&barWatch_, &QTimer::timeout, [this] {
            if (!Form3 || !Form3->IsWorking()) return;
            const int value = Form3->ProgressBar1->value();
            reports.push_back({DownloadedTotal, value - DownloadedTotal, value, Form3->ProgressBar1->maximum(),
                               Form3->ProgressBar2->value(), Form3->ProgressBar2->maximum()});
        });
        barWatch_.start();
    }

    // Settings every window test starts from: one download at a time, as the one-by-one rules below are written;
    // the parallel downloads have tests of their own.
    QString settingsLines = QStringLiteral("Downloads=1\r\n");

    // "Differenz prüfen", then "Installieren" on whatever the comparison checked. beforeInstall sees the list
    // first and may change it.
    void CheckAndInstall(const std::function<void(TForm3&)>& duringWork = {},
                         const std::function<void(TForm2&)>& beforeInstall = {}) {
        bool shown = false;
        CheckDifference([&](TForm2& list) {
            shown = true;
            marks = RowMarks(list);
            if (beforeInstall) beforeInstall(list);
            Install(list, duringWork);
        });
        ASSERT_TRUE(shown) << messages.join('\n').toStdString();
        EXPECT_TRUE(Form3.isNull());
    }

    // The images that were asked for, in order.
    QStringList ImageRequests() {
        QStringList paths;
        const QString prefix = BasePath(1) + kVersion + u'/';
        for (const auto& request : Server().Requests()) {
            const QString path = QString::fromUtf8(request.path);
            if (path.startsWith(prefix) && !path.endsWith(QStringLiteral(".ini"))) paths << path;
        }
        return paths;
    }

    QStringList ImageServerPaths(const std::vector<ServedFile>& files) const {
        QStringList paths;
        for (const ServedFile& file : files) paths << ImageServerPath(file);
        return paths;
    }

    bool Exists(const QString& relative) { return QFileInfo::exists(Install().Path(relative)); }

    // The reports made while a download window existed.
    std::vector<WorkReport> InstallReports() const {
        std::vector<WorkReport> during;
        for (const WorkReport& report : reports)
            if (report.barValue >= 0) during.push_back(report);
        return during;
    }

    QStringList titles;  // every caption a download window was given, in order
    QList<bool> marks;   // the check marks the comparison left before the install
    std::vector<WorkReport> reports;

private:
    QTimer barWatch_;

    class TitleRecorder : public QObject {
    public:
        explicit TitleRecorder(QStringList& titles) : titles_(titles) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::WindowTitleChange)
                if (const auto* window = qobject_cast<TForm3*>(watched)) titles_ << window->windowTitle();
            return false;
        }

    private:
        QStringList& titles_;
    };

    std::unique_ptr<TitleRecorder> titleRecorder_;
    std::vector<ServedFile> published_;
};

const QByteArray kOld = "an older build of this file\n";

// A bar as the reports saw it: never backwards, never past its maximum, full at the end.
void ExpectForwardToFull(const std::vector<WorkReport>& reports, int WorkReport::*value, int WorkReport::*maximum) {
    int previous = 0;
    for (const WorkReport& report : reports) {
        EXPECT_GE(report.*value, previous);
        EXPECT_LE(report.*value, report.*maximum);
        previous = report.*value;
    }
    EXPECT_EQ(reports.back().*value, reports.back().*maximum);
}

// So many files that their unpacking and renames take a while.
std::vector<ServedFile> ManySmallFiles() {
    std::vector<ServedFile> files;
    for (int i = 0; i < 3000; ++i)
        files.push_back(ServedFile(QStringLiteral("d%1/f%2.txt").arg(i % 10).arg(i), QByteArray::number(i)));
    return files;
}

// A label sits where the layout puts it, at least as large as given there (the size of its text in Tahoma), and
// large enough for its text in the font that stands in, without reaching the bars.
void ExpectLabelAt(const QLabel& label, const QRect& given) {
    SCOPED_TRACE(label.text().toStdString());
    EXPECT_EQ(label.pos(), given.topLeft());
    EXPECT_GE(label.width(), given.width());
    EXPECT_GE(label.height(), given.height());
    EXPECT_GE(label.width(), label.fontMetrics().horizontalAdvance(label.text()));
    EXPECT_GE(label.height(), label.fontMetrics().height());
    EXPECT_LE(label.geometry().right(), 96 - 1 - 2);
}

TEST_F(DownloadWindow, HasItsControlsAndLivesWithTheAntiFreeze) {
    ASSERT_FALSE(AntiFreeze::IsActive());
    {
        TForm3 window;
        EXPECT_EQ(window.windowTitle(), "Herunterladen");
        EXPECT_EQ(window.font().family(), "Tahoma");
        EXPECT_EQ(window.font().pixelSize(), 11);
        EXPECT_EQ(window.size(), QSize(360, 88));
        EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
        EXPECT_TRUE(window.windowFlags() & Qt::WindowSystemMenuHint);
        EXPECT_EQ(window.Label1->text(), "Herunterladen:");
        ExpectLabelAt(*window.Label1, QRect(8, 8, 73, 13));
        EXPECT_EQ(window.Label2->text(), "Entpacken:");
        ExpectLabelAt(*window.Label2, QRect(8, 32, 54, 13));
        EXPECT_EQ(window.ProgressBar1->geometry(), QRect(96, 8, 256, 16));
        EXPECT_EQ(window.ProgressBar1->minimum(), 0);
        EXPECT_EQ(window.ProgressBar1->value(), 0);
        EXPECT_EQ(window.ProgressBar2->geometry(), QRect(96, 32, 256, 16));
        EXPECT_EQ(window.Button1->text(), "Abbrechen");
        EXPECT_EQ(window.Button1->geometry(), QRect(144, 56, 72, 24));
        EXPECT_TRUE(window.Timer1->isActive());  // from creation, not from showing
        EXPECT_EQ(window.Timer1->interval(), 1);
        EXPECT_FALSE(window.IsWorking());
        EXPECT_TRUE(AntiFreeze::IsActive());
    }
    EXPECT_FALSE(AntiFreeze::IsActive());
}

// The whole road: a served listing, "Differenz prüfen", "Installieren"; afterwards the installation is the
// manifest's, and a new check finds nothing to do.
TEST_F(DownloadWindow, InstallsTheCheckedFilesAndANewCheckMarksNothing) {
    const QByteArray program = QByteArray::fromHex("7f454c46020101") + Noise(20000, 1);  // an ELF header
    const std::vector<ServedFile> files = {
        ServedFile("data/base.pak", Noise(150000, 2)),
        ServedFile("data/lang/de/texts.txt", QByteArray("Hallo Welt\n").repeated(500)),
        ServedFile("already/current.cfg", "unchanged=1\n"),
        ServedFile("Client.exe", program, kPlatform),
        ServedFile("plugins/deep/er/plugin.so", Noise(5000, 3), kPlatform),
    };
    Publish(files);
    Install().Write("data/base.pak", kOld);
    ASSERT_EQ(::chmod(QFile::encodeName(Install().Path("data/base.pak")).constData(), 0600), 0);
    Install().Write("already/current.cfg", "unchanged=1\n");
    OpenMainWindow();

    CheckAndInstall();

    EXPECT_EQ(marks, (QList<bool>{true, true, false, true, true}));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(titles.last(), "Herunterladen von 4 Dateien mit ca. 0 MiB");
    EXPECT_TRUE(lastDownloadCaption.isEmpty()) << "the window had to be closed for it";
    // List order, and nothing for the row that was already current.
    EXPECT_EQ(ImageRequests(), ImageServerPaths({files[0], files[1], files[3], files[4]}));
    for (const ServedFile& file : files)
        EXPECT_EQ(Install().Read(file.installedPath), file.content) << file.installedPath.toStdString();
    EXPECT_EQ(Install().Mode("data/base.pak"), 0600u);  // a replaced file keeps its bits
    EXPECT_EQ(Install().Mode("Client.exe"), 0755u);     // a new program is executable
    EXPECT_EQ(Install().Mode("data/lang/de/texts.txt"), 0644u);
    EXPECT_EQ(Install().Entries("data"), (QStringList{"base.pak", "lang"}));  // no temporary file left

    CheckDifference([&](TForm2& list) { EXPECT_EQ(RowMarks(list), QList<bool>(5, false)); });
}

TEST_F(DownloadWindow, WithNoCheckedRowItDoesNothingAndClosesAtOnce) {
    const std::vector<ServedFile> files = {ServedFile("a.dll", "a"), ServedFile("b/c.dll", "c", kPlatform)};
    Publish(files);
    Install().Write("a.dll", "a");
    Install().Write("b/c.dll", "c");
    OpenMainWindow();

    CheckAndInstall();

    EXPECT_EQ(marks, (QList<bool>{false, false}));
    EXPECT_EQ(titles, (QStringList{"Herunterladen", "Herunterladen von 0 Dateien mit ca. 0 MiB"}));
    EXPECT_TRUE(lastDownloadCaption.isEmpty()) << "the window had to be closed for it";
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(ImageRequests().isEmpty());
    EXPECT_EQ(Install().Entries(), (QStringList{"a.dll", "b"}));
    EXPECT_EQ(Install().Entries("b"), QStringList{"c.dll"});
    EXPECT_EQ(Main().Label7->text(), "Keine Datei angehakt; es wurde nichts installiert.");
}

// After an install the difference window shows the new state by itself, and both windows say what happened: the
// list's summary, the main window's status line, the installed version and its mark in the version list.
TEST_F(DownloadWindow, AfterAnInstallTheListComparesAgainAndTheWindowsSayWhatHappened) {
    const std::vector<ServedFile> files = {ServedFile("a.dll", Noise(3000, 1)), ServedFile("same.cfg", "same\n"),
                                           ServedFile("b/c.dll", Noise(2000, 2), kPlatform)};
    Publish(files);
    Install().Write("a.dll", kOld);
    Install().Write("same.cfg", "same\n");
    OpenMainWindow();
    const qint64 images = files[0].ImageSize() + files[2].ImageSize();
    EXPECT_EQ(Main().Label6->text(), "Installiert: keine Installation durch Kelvane verzeichnet");

    struct Seen {
        QString title, before, after;
        QList<bool> marks;
        QList<QStringList> rows;
    } seen;
    CheckDifference([&](TForm2& list) {
        seen.title = list.windowTitle();
        seen.before = list.Label1->text();
        Install(list);
        seen.after = list.Label1->text();
        seen.marks = RowMarks(list);
        seen.rows = RowTexts(list);
    });

    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(seen.title, "Differenz \u2013 1000 für win32");
    EXPECT_EQ(seen.before, QStringLiteral("2 von 3 Dateien weichen ab; %1 zu laden").arg(SizeText(images)));
    const QString report =
        QStringLiteral("Version 1000 installiert: 2 Dateien (%1) \u2013 rückgängig über Verlauf").arg(SizeText(images));
    EXPECT_EQ(seen.after, report + QStringLiteral("\nAlle 3 Dateien stimmen schon; nichts zu laden."));
    EXPECT_EQ(seen.marks, QList<bool>(3, false));
    ASSERT_EQ(seen.rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.rows[i][kColumnLocalSize], QString::number(files[i].content.size()));
        EXPECT_EQ(seen.rows[i][kColumnLocalMd5], Md5(files[i].content));
    }
    EXPECT_EQ(Main().Label7->text(), report);
    EXPECT_TRUE(Main().Label6->text().startsWith("Installiert: 1000, ")) << Main().Label6->text().toStdString();
    EXPECT_EQ(Main().ComboBox4->itemText(0), "1000 (installiert)");
    EXPECT_EQ(Main().SelectedVersionName(), "1000");
}

// Another process changes a listed file between the comparison and "Installieren": nothing is written over it, a
// message says what changed, and the list compares again, so it shows what is there now.
TEST_F(DownloadWindow, AnInstallationChangedSinceTheComparisonIsNotWrittenOverAndComparedAgain) {
    const std::vector<ServedFile> files = {ServedFile("a.dll", "new a"), ServedFile("b.dll", "new b")};
    Publish(files);
    Install().Write("a.dll", kOld);
    Install().Write("b.dll", kOld);
    OpenMainWindow();

    QList<bool> marksAfter;
    CheckDifference([&](TForm2& list) {
        EXPECT_EQ(RowMarks(list), (QList<bool>{true, true}));
        Install().Write("a.dll", "new a");  // as another install of the same file would leave it
        Install().Write("b.dll", "someone else's b");
        Install(list);
        marksAfter = RowMarks(list);
    });

    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QStringLiteral("Die Installation in %1 wurde seit dem Vergleich verändert (2 Dateien, z. B. "
                                          "a.dll). Bitte erneut vergleichen.")
                               .arg(InstallDir()));
    EXPECT_EQ(Install().Read("b.dll"), "someone else's b");
    EXPECT_EQ(marksAfter, (QList<bool>{false, true}));  // a.dll is as listed now; b.dll still differs
    EXPECT_TRUE(Main().Label7->text().startsWith("Nichts installiert: die Installation wurde seit dem Vergleich"))
        << Main().Label7->text().toStdString();
}

// A target directory that does not exist: the list says so, and "Installieren" asks once before creating it;
// "Abbrechen" there fetches and creates nothing.
TEST_F(DownloadWindow, AMissingTargetIsNamedAndCreatedOnlyAfterAsking) {
    const std::vector<ServedFile> files = {ServedFile("a.dll", "a"), ServedFile("b/c.dll", "c", kPlatform)};
    Publish(files);
    const QString target = Install().Path("new/client");
    OpenMainWindow(target);

    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        questions.clear();
        answer = [yes](const QString&, const QString& button) {
            EXPECT_EQ(button, "Anlegen und installieren");
            return yes;
        };
        QString summary;
        CheckDifference([&](TForm2& list) {
            summary = list.Label1->text();
            Install(list);
        });
        EXPECT_EQ(
            summary,
            QStringLiteral("Das Ziel-Verzeichnis %1 gibt es nicht; \u201eInstallieren\u201c legt es an.").arg(target));
        ASSERT_EQ(questions.size(), 1);
        EXPECT_EQ(questions[0], QStringLiteral("Das Ziel-Verzeichnis %1 gibt es nicht.\n\nAnlegen und alle 2 "
                                               "Dateien hinein installieren?")
                                    .arg(target));
        EXPECT_EQ(QFileInfo::exists(target), yes);
        EXPECT_EQ(ImageRequests().isEmpty(), !yes);
    }
    EXPECT_EQ(Install().Read("new/client/b/c.dll"), "c");
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// Under the bars one line says how far the install is: at a known point of a paced install (the first image in,
// the second coming slowly) it counts one file of two and the bytes of all in the unit that shows them.
TEST_F(DownloadWindow, TheProgressLineCountsFilesAndBytes) {
    const std::vector<ServedFile> files = {ServedFile("first.dll", Noise(4000, 1)),
                                           Slow(ServedFile("second.dll", Noise(40000, 2)), 1024, 50ms)};
    Publish(files);
    settingsLines = QStringLiteral("Downloads=1\r\nImageCacheMiB=0\r\n");
    OpenMainWindow();
    const qint64 total = files[0].ImageSize() + files[1].ImageSize();

    QString line;
    CheckAndInstall([&](TForm3& window) {
        QPointer<QTimer> later =
            WhenReady([] { return Form3 && DownloadedTotal > 0; }, [&window, &line] { line = window.Label3->text(); });
        Q_UNUSED(later);
    });

    const QRegularExpression expected(
        QStringLiteral("^1/2 Dateien  [0-9,]+ KiB von %1  [0-9,]+ [KM]iB/s  noch \\d+:\\d\\d$")
            .arg(QRegularExpression::escape(SizeText(total))));
    EXPECT_TRUE(expected.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// The caption counts the listed sizes; beyond the int range the bar is scaled to fit and never runs past its end.
// A body longer than its listed size is stopped there, so the bar cannot run past the end either.
TEST_F(DownloadWindow, CaptionAndBarFollowTheListedSizes) {
    Publish({});
    OpenMainWindow();
    const struct {
        QStringList listedSizes;
        const char* caption;
        bool overfull;  // more would arrive than is listed
    } cases[] = {
        {{"100"}, "Herunterladen von 1 Dateien mit ca. 0 MiB", true},
        {{"0", "0"}, "Herunterladen von 2 Dateien mit ca. 0 MiB", true},
        {{"1048576", "524288"}, "Herunterladen von 2 Dateien mit ca. 2 MiB", false},
        {{"2621440"}, "Herunterladen von 1 Dateien mit ca. 2 MiB", false},
        {{"2147483647", "2147483647", "$1000"}, "Herunterladen von 3 Dateien mit ca. 4096 MiB", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        std::vector<ServedFile> files;
        ++n;
        for (const QString& size : c.listedSizes) {
            files.emplace_back(QStringLiteral("case%1/file%2.dat").arg(n).arg(files.size()),
                               Noise(3000, static_cast<std::uint32_t>(n * 10 + files.size())));
            files.back().listedSize = size;
        }
        Publish(files);
        reports.clear();

        CheckAndInstall();

        EXPECT_EQ(titles.last(), c.caption);
        if (c.overfull) {
            ASSERT_EQ(messages.size(), 1);
            EXPECT_TRUE(messages[0].endsWith(
                QStringLiteral(": Die Antwort ist länger als die erwarteten %1 Bytes.").arg(c.listedSizes[0])))
                << messages[0].toStdString();
            for (const ServedFile& file : files) EXPECT_FALSE(Exists(file.installedPath));
            for (const WorkReport& report : InstallReports()) EXPECT_LE(report.barValue, report.barMaximum);
            messages.clear();
            continue;
        }
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
        for (const ServedFile& file : files) EXPECT_EQ(Install().Read(file.installedPath), file.content);
        const std::vector<WorkReport> during = InstallReports();
        ASSERT_FALSE(during.empty());
        for (const WorkReport& report : during) {
            EXPECT_GT(report.barMaximum, 0);
            EXPECT_LE(report.barValue, report.barMaximum);
        }
    }
}

// While the third row downloads, the bar shows the listed sizes of the first two plus what has arrived of the
// third, read from the event loop as the user sees it.
TEST_F(DownloadWindow, TheBarAddsTheRunningTransferToTheFinishedOnes) {
    const std::vector<ServedFile> files = {
        ServedFile("one.dat", Noise(30000, 1)),
        ServedFile("two.dat", Noise(50000, 2)),
        Slow(ServedFile("three.dat", Noise(200000, 3)), 8192, 15ms),
    };
    Publish(files);
    OpenMainWindow();
    const std::int64_t finished = files[0].ImageSize() + files[1].ImageSize();
    const std::int64_t total = finished + files[2].ImageSize();

    struct Sample {
        int value, maximum;
        WorkReport last;
    };
    std::vector<Sample> samples;
    QTimer sampler;
    sampler.setInterval(1);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (!Form3 || !Form3->IsWorking()) return;
        const std::vector<WorkReport> during = InstallReports();
        if (!during.empty())
            samples.push_back({Form3->ProgressBar1->value(), Form3->ProgressBar1->maximum(), during.back()});
    });
    sampler.start();
    CheckAndInstall();
    sampler.stop();

    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    int duringThird = 0;
    int previous = 0;
    for (const Sample& sample : samples) {
        EXPECT_EQ(sample.maximum, total);
        EXPECT_LE(sample.value, sample.maximum);
        EXPECT_GE(sample.value, previous);
        previous = sample.value;
        if (sample.last.downloadedTotal != finished) continue;
        EXPECT_EQ(sample.value, finished + sample.last.count);
        if (sample.last.count > 0 && sample.last.count < files[2].ImageSize()) ++duringThird;
    }
    EXPECT_GE(duringThird, 3) << "the third transfer was not watched while it ran";
    for (const ServedFile& file : files) EXPECT_EQ(Install().Read(file.installedPath), file.content);
}

TEST_F(DownloadWindow, ASecondInstallStartsItsBarAtZero) {
    const std::vector<ServedFile> first = {ServedFile("first/a.dat", Noise(300000, 1)),
                                           ServedFile("first/b.dat", Noise(100000, 2))};
    Publish(first);
    OpenMainWindow();
    CheckAndInstall();
    ASSERT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();

    // Two images, so that even a first report of a whole image leaves the bar short of full.
    const std::vector<ServedFile> second = {Slow(ServedFile("second/c.dat", Noise(100000, 3)), 8192, 5ms),
                                            ServedFile("second/d.dat", Noise(50000, 4))};
    Publish(second);
    reports.clear();
    CheckAndInstall();

    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    const std::vector<WorkReport> during = InstallReports();
    ASSERT_GE(during.size(), 2u);
    EXPECT_EQ(during.front().downloadedTotal, 0);
    EXPECT_LT(during.front().barValue, during.front().barMaximum);
    EXPECT_EQ(during.back().barValue, second[0].ImageSize() + second[1].ImageSize());
    for (const ServedFile& file : second) EXPECT_EQ(Install().Read(file.installedPath), file.content);
}

TEST_F(DownloadWindow, AnImageOfNothingGivesAnEmptyFile) {
    Publish({ServedFile("logs/empty.log", QByteArray()), ServedFile("logs/new/empty.txt", QByteArray())});
    Install().Write("logs/empty.log", kOld);
    OpenMainWindow();

    CheckAndInstall();

    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_EQ(marks, (QList<bool>{true, true}));
    EXPECT_TRUE(Exists("logs/empty.log"));
    EXPECT_EQ(Install().Read("logs/empty.log"), QByteArray());
    EXPECT_TRUE(Exists("logs/new/empty.txt"));
    EXPECT_EQ(Install().Read("logs/new/empty.txt"), QByteArray());
}

// A failed download ends the work before anything is unpacked: nothing is written, and only the directories made
// for the rows handled so far remain.
TEST_F(DownloadWindow, AFailedDownloadWritesNothing) {
    std::vector<ServedFile> files = {ServedFile("one/a.dll", "a"), ServedFile("two/b.dll", "b"),
                                     ServedFile("three/c.dll", "c")};
    files[1].response = TestHttpServer::Response{.status = 404, .body = "<html>Not Found</html>"};
    Publish(files);
    Install().Write("two/b.dll", kOld);
    OpenMainWindow();

    CheckAndInstall();

    EXPECT_EQ(messages, QStringList{"HTTP/1.1 404 Not Found"});
    EXPECT_TRUE(lastDownloadCaption.isEmpty()) << "the window had to be closed for it";
    EXPECT_EQ(ImageRequests(), ImageServerPaths({files[0], files[1]}));
    EXPECT_TRUE(Install().Entries("one").isEmpty());
    EXPECT_EQ(Install().Read("two/b.dll"), kOld);
    EXPECT_FALSE(Exists("three"));
    // The source failed: where its server is set is said, and "Server …" offered; the status line says the install
    // failed.
    ASSERT_EQ(offers.size(), 1);
    EXPECT_TRUE(offers[0].contains(QStringLiteral("\u201eUpdateHost\u201c"))) << offers[0].toStdString();
    EXPECT_TRUE(Main().Label7->text().startsWith("Die Installation ist fehlgeschlagen"))
        << Main().Label7->text().toStdString();
}

// An image that is not what it claims to be fails the unpack phase at its row, after every download has
// finished: the rows before it are written, its own file and the rows after it stay as they were.
struct BrokenImage {
    const char* name;
    QByteArray (*body)(const QByteArray& member);
    const char* message;
};

class DownloadWindowBrokenImage : public DownloadWindow, public ::testing::WithParamInterface<BrokenImage> {};

TEST_P(DownloadWindowBrokenImage, FailsAtItsRowAfterAllDownloads) {
    std::vector<ServedFile> files = {ServedFile("before.dll", "new before"), ServedFile("broken.dll", "new broken"),
                                     ServedFile("after.dll", "new after")};
    files[1].response.body = GetParam().body(files[1].response.body);
    files[1].response.contentType = "text/html";
    files[1].listedSize = QString::number(files[1].ImageSize());  // the list names what is served
    Publish(files);
    Install().Write("broken.dll", kOld);
    Install().Write("after.dll", kOld);
    OpenMainWindow();

    CheckAndInstall();

    EXPECT_EQ(messages, QStringList{GetParam().message});
    EXPECT_TRUE(lastDownloadCaption.isEmpty()) << "the window had to be closed for it";
    EXPECT_EQ(ImageRequests(), ImageServerPaths(files));
    EXPECT_EQ(Install().Read("before.dll"), "new before");
    EXPECT_EQ(Install().Read("broken.dll"), kOld);
    EXPECT_EQ(Install().Read("after.dll"), kOld);
    EXPECT_EQ(Install().Entries(), (QStringList{"after.dll", "before.dll", "broken.dll"}));
}

QByteArray FlipFromEnd(QByteArray bytes, qsizetype fromEnd) {
    bytes[bytes.size() - fromEnd] = static_cast<char>(bytes[bytes.size() - fromEnd] ^ 0x01);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadWindowBrokenImage,
    ::testing::Values(
        BrokenImage{"HtmlPage",
                    [](const QByteArray&) { return QByteArray("<!DOCTYPE html><html><body>Wartung</body></html>"); },
                    "Data error."},
        BrokenImage{"WrongCrc", [](const QByteArray& member) { return FlipFromEnd(member, 8); }, "Data error."},
        BrokenImage{"WrongLength", [](const QByteArray& member) { return FlipFromEnd(member, 1); }, "Data error."},
        BrokenImage{"DamagedDeflate",
                    [](const QByteArray& member) {
                        QByteArray damaged = member;
                        damaged[10] = static_cast<char>(0xff);  // a reserved block type
                        return damaged;
                    },
                    "data error"}),
    [](const ::testing::TestParamInfo<BrokenImage>& info) { return std::string(info.param.name); });

// Destinations from the manifest that would leave the installation are refused before anything is asked from the
// server or created anywhere; the window stays open on its first caption until the user closes it.
TEST_F(DownloadWindow, PathsOutsideTheTargetAreRefusedBeforeAnything) {
    const QFileInfo exeDir(ExeDir());
    ASSERT_EQ(exeDir.dir().absolutePath(), QFileInfo(InstallDir()).dir().absolutePath());
    Publish({});
    OpenMainWindow();
    const QStringList exeEntries = {"Kelvane.ini", "Kelvane.tmp"};  // the settings and the manifest's copy
    const QString escapes[] = {
        QStringLiteral("../%1/escaped.dll").arg(exeDir.fileName()),
        QStringLiteral("sub/../../%1/escaped.dll").arg(exeDir.fileName()),
        ExeDir() + QStringLiteral("/absolute.dll"),
        QStringLiteral("sub/./here.dll"),
    };
    for (const QString& escape : escapes) {
        SCOPED_TRACE(escape.toStdString());
        messages.clear();
        lastDownloadCaption.clear();
        Server().ClearRequests();
        Publish({ServedFile("sub/fine.dll", "fine"), ServedFile(escape, "evil", kPlatform)});

        CheckAndInstall();

        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages[0].contains(u'\u201e' + escape + u'\u201c')) << messages[0].toStdString();
        EXPECT_EQ(lastDownloadCaption, "Herunterladen");
        EXPECT_TRUE(ImageRequests().isEmpty());
        EXPECT_TRUE(Install().Entries().isEmpty());
        EXPECT_EQ(Exe().Entries(), exeEntries);
    }
}

// A file where a destination directory belongs is found before the first image is asked for: the message names
// it in German, and nothing is downloaded or written.
TEST_F(DownloadWindow, AFileInPlaceOfADirectoryIsRefusedBeforeAnyDownload) {
    Publish({ServedFile("a.dll", "a"), ServedFile("plugins/b.dll", "b")});
    Install().Write("a.dll", kOld);
    Install().Write("plugins", "a file, not a directory");
    OpenMainWindow();

    CheckAndInstall();

    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QStringLiteral("In %1 lassen sich keine Dateien anlegen: Ist kein Verzeichnis. Es wurde "
                                          "nichts heruntergeladen und nichts geschrieben.")
                               .arg(FileSystem::FullPath(Install().Path("plugins"))));
    EXPECT_TRUE(ImageRequests().isEmpty());
    EXPECT_EQ(Install().Read("a.dll"), kOld);
    EXPECT_EQ(Install().Entries(), (QStringList{"a.dll", "plugins"}));
}

TEST_F(DownloadWindow, AnEmptyTargetDirectoryIsRefusedBeforeAnything) {
    // Were it not refused, the file would land below the file-system root.
    const QString top = QStringLiteral("kelvane-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    Publish({ServedFile(top + QStringLiteral("/x.dll"), "x")});
    OpenMainWindow(QString());

    // "Differenz prüfen" refuses it already: no manifest is fetched, no list is shown, nothing can be installed.
    bool shown = false;
    CheckDifference([&](TForm2&) { shown = true; });

    EXPECT_FALSE(shown);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("kein Ziel-Verzeichnis"))) << messages[0].toStdString();
    for (const auto& request : Server().Requests())
        EXPECT_FALSE(request.path.contains("/client_")) << "the manifest was fetched: " << request.path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(u'/' + top));
}

// A disk that refuses the write part-way: the old file stays whole and no temporary file is left beside it. The
// content is large but its image small, so that the limit meets the write of the file, not the spooled download.
TEST_F(DownloadWindow, AFailedWriteKeepsTheOldFile) {
    const std::vector<ServedFile> files = {ServedFile("first.dll", "first"),
                                           ServedFile("big.dll", QByteArray(1 << 20, 'b')),
                                           ServedFile("last.dll", "last")};
    Publish(files);
    Install().Write("big.dll", kOld);
    Install().Write("last.dll", kOld);
    OpenMainWindow();

    std::unique_ptr<FileSizeLimit> limit;
    CheckAndInstall({}, [&](TForm2&) { limit = std::make_unique<FileSizeLimit>(256 * 1024); });
    limit.reset();

    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Datei ") + FileSystem::FullPath(Install().Path("big.dll")) +
                                       QStringLiteral(" kann nicht erstellt werden.")))
        << messages[0].toStdString();
    EXPECT_EQ(Install().Read("first.dll"), "first");
    EXPECT_EQ(Install().Read("big.dll"), kOld);
    EXPECT_EQ(Install().Read("last.dll"), kOld);
    EXPECT_EQ(Install().Entries(), (QStringList{"big.dll", "first.dll", "last.dll"}));
}

// However the user asks to close during the downloads, every transfer stops at once, nothing is written into the
// installation (as after a failed download), no message shows and the window closes.
enum class CloseBy { Abbrechen, CloseBox, Escape };

void AskToClose(TForm3& window, CloseBy how) {
    switch (how) {
        case CloseBy::Abbrechen:
            window.Button1->click();
            break;
        case CloseBy::CloseBox: {
            QCloseEvent close;
            QApplication::sendEvent(&window, &close);
            break;
        }
        case CloseBy::Escape: {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(&window, &escape);
            break;
        }
    }
}

class DownloadWindowClosing : public DownloadWindow, public ::testing::WithParamInterface<CloseBy> {};

TEST_P(DownloadWindowClosing, DuringTheDownloadsCancelsAtOnceAndWritesNothing) {
    // Paced so that each image would take seconds: the downloads are surely running when the user asks.
    const std::vector<ServedFile> files = {Slow(ServedFile("a/one.dll", Noise(100000, 1)), 2048, 100ms),
                                           Slow(ServedFile("b/two.dll", Noise(100000, 2)), 2048, 100ms),
                                           ServedFile("c/three.dll", Noise(100000, 3))};
    Publish(files);
    Install().Write("b/two.dll", kOld);
    settingsLines = QStringLiteral("Downloads=2\r\nImageCacheMiB=0\r\n");
    OpenMainWindow();
    const auto before = Install().Entries("b");

    QElapsedTimer sinceAsked;
    CheckAndInstall([&](TForm3& window) {
        // Once bytes have arrived, so that transfers are under way.
        QPointer<QTimer> later = WhenReady([&window] { return window.ProgressBar1->value() > 0; },
                                           [&window, &sinceAsked] {
                                               sinceAsked.start();
                                               AskToClose(window, GetParam());
                                           });
        Q_UNUSED(later);
    });

    ASSERT_TRUE(sinceAsked.isValid()) << "the downloads ended before the user asked";
    EXPECT_LT(sinceAsked.elapsed(), 1000) << "the window closed " << sinceAsked.elapsed() << " ms after the ask";
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_TRUE(lastDownloadCaption.isEmpty()) << "the window had to be closed again";
    EXPECT_EQ(Install().Read("b/two.dll"), kOld);
    EXPECT_EQ(Install().Entries("b"), before);
    EXPECT_FALSE(Exists("a/one.dll"));
    EXPECT_FALSE(Exists("c/three.dll"));
    // A cancel that worked says so.
    EXPECT_EQ(Main().Label7->text(), "Abgebrochen; an der Installation wurde nichts geändert.");
}

std::string CloseByName(const ::testing::TestParamInfo<CloseBy>& info) {
    switch (info.param) {
        case CloseBy::Abbrechen:
            return "Abbrechen";
        case CloseBy::CloseBox:
            return "CloseBox";
        case CloseBy::Escape:
            return "Escape";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Ways, DownloadWindowClosing,
                         ::testing::Values(CloseBy::Abbrechen, CloseBy::CloseBox, CloseBy::Escape), CloseByName);

// Once the downloads are over and the commit runs, a click lets the install finish: the files are written, then
// the window closes.
TEST_F(DownloadWindow, AbbrechenDuringTheCommitLetsItFinish) {
    const std::vector<ServedFile> files = ManySmallFiles();
    Publish(files);
    settingsLines = QStringLiteral("Downloads=4\r\nImageCacheMiB=0\r\n");
    OpenMainWindow();

    bool clicked = false;
    QString lineAfterClick;
    bool enabledAfterClick = true;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (clicked || !Form3 || !Form3->IsWorking() || !Form3->IsCommitting()) return;
        clicked = true;
        // Once the commit runs the button is disabled and the line says why; the close box still asks to cancel.
        lineAfterClick = Form3->Label3->text();
        enabledAfterClick = Form3->Button1->isEnabled();
        Form3->Button1->click();
        QCloseEvent close;
        QApplication::sendEvent(Form3, &close);
    });
    watch.start();
    CheckAndInstall();

    ASSERT_TRUE(clicked) << "no click landed during the commit";
    // The late cancel is not ignored silently: the line says the install is being finished, the button is off, and
    // the status line afterwards says the cancel came too late to stop it.
    EXPECT_EQ(lineAfterClick, "Wird abgeschlossen \u2026");
    EXPECT_FALSE(enabledAfterClick);
    EXPECT_TRUE(Main().Label7->text().endsWith("(\u201eAbbrechen\u201c kam, als die Dateien schon eingesetzt wurden)"))
        << Main().Label7->text().toStdString();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    EXPECT_TRUE(lastDownloadCaption.isEmpty()) << "the window had to be closed again";
    for (const ServedFile& file : files) ASSERT_EQ(Install().Read(file.installedPath), file.content);
}

// A size that cannot be read stops the install before any download: the message shows, the window keeps its first
// caption with its timer off, and with no work running any way of closing it closes it at once.
struct BadSize {
    const char* name;
    const char* listedSize;
    const char* message;  // a part of it
    CloseBy close;
};

class DownloadWindowBadSize : public DownloadWindow, public ::testing::WithParamInterface<BadSize> {};

TEST_P(DownloadWindowBadSize, StopsBeforeAnyDownloadAndWaitsForTheUser) {
    std::vector<ServedFile> files = {ServedFile("a.dll", "a"), ServedFile("dir/b.dll", "b")};
    files[1].listedSize = GetParam().listedSize;
    Publish(files);
    OpenMainWindow();

    struct AtRest {
        QString caption;
        bool timerActive = true;
        QStringList messages;
        bool closedAtOnce = false;
    };
    std::optional<AtRest> atRest;
    CheckDifference([&](TForm2& list) {
        InstallAndAnswer(list, [&](TForm3& window) {
            atRest = AtRest{window.windowTitle(), window.Timer1->isActive(), messages};
            AskToClose(window, GetParam().close);
            atRest->closedAtOnce = !window.isVisible();
        });
    });
    EXPECT_TRUE(Form3.isNull());

    ASSERT_TRUE(atRest.has_value());
    EXPECT_EQ(atRest->caption, "Herunterladen");
    EXPECT_FALSE(atRest->timerActive);
    ASSERT_EQ(atRest->messages.size(), 1);
    EXPECT_TRUE(atRest->messages[0].contains(QString::fromUtf8(GetParam().message)))
        << atRest->messages[0].toStdString();
    EXPECT_TRUE(atRest->closedAtOnce);
    EXPECT_EQ(messages, atRest->messages);
    EXPECT_TRUE(ImageRequests().isEmpty());
    EXPECT_TRUE(Install().Entries().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadWindowBadSize,
                         ::testing::Values(BadSize{"TrailingBlank", "12 ", "'12 ' ist kein gültiger Integerwert",
                                                   CloseBy::Abbrechen},
                                           BadSize{"Empty", "", "'' ist kein gültiger Integerwert", CloseBy::CloseBox},
                                           BadSize{"NegativeTotal", "-100000", "negativ", CloseBy::Escape}),
                         [](const ::testing::TestParamInfo<BadSize>& info) { return std::string(info.param.name); });

// Four downloads at once (the default): the same files as one at a time, every image asked for once, the bar
// moving forward to full; the window's thread keeps taking events meanwhile.
TEST_F(DownloadWindow, FourDownloadsAtOnceGiveTheSameFilesAndAFullBar) {
    std::vector<ServedFile> files;
    for (int i = 0; i < 9; ++i) {
        files.push_back(ServedFile(QStringLiteral("dir%1/sub/file%2.dat").arg(i % 3).arg(i),
                                   Noise(20000 + 7000 * i, static_cast<std::uint32_t>(40 + i))));
        if (i % 2 == 0) files.back() = Slow(files.back(), 8192, 3ms);
    }
    Publish(files);
    Install().Write("dir0/sub/file0.dat", kOld);
    settingsLines = QStringLiteral("Downloads=4\r\nImageCacheMiB=0\r\n");
    OpenMainWindow();

    CheckAndInstall();

    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    for (const ServedFile& file : files) EXPECT_EQ(Install().Read(file.installedPath), file.content);
    QStringList asked = ImageRequests();
    QStringList wanted = ImageServerPaths(files);
    asked.sort();
    wanted.sort();
    EXPECT_EQ(asked, wanted);
    const std::vector<WorkReport> during = InstallReports();
    ASSERT_GE(during.size(), 2u) << "the window took no events while it waited";
    ExpectForwardToFull(during, &WorkReport::barValue, &WorkReport::barMaximum);
    // The unpack bar moves with the unpacked bytes as the images arrive, and ends full.
    ExpectForwardToFull(during, &WorkReport::unpackValue, &WorkReport::unpackMaximum);
    EXPECT_LT(during.front().unpackValue, during.front().unpackMaximum);
}

// A large install: while the files are put in place the window's thread keeps processing its events, and the
// install completes. The test holds the target's lock from the downloads on, so the commit has to wait for it;
// the window's own timer, still firing then, lets it go.
TEST_F(DownloadWindow, TheWindowTakesEventsWhileTheFilesAreRenamed) {
    const std::vector<ServedFile> files = ManySmallFiles();
    Publish(files);
    settingsLines = QStringLiteral("Downloads=4\r\nImageCacheMiB=0\r\n");
    OpenMainWindow();

    const QByteArray lockPath = QFile::encodeName(Install().Path(QStringLiteral(".kelvane/lock")));
    std::atomic<int> lock{-1};
    bool lockTakenDuringDownloads = false;
    int ticksWhileCommitWaits = 0;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!Form3 || !Form3->IsWorking()) return;
        if (!lockTakenDuringDownloads && !Form3->IsCommitting() && Form3->ProgressBar1->value() > 0) {
            const int fd = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                lock = fd;
                lockTakenDuringDownloads = true;
            } else if (fd >= 0) {
                ::close(fd);
            }
        } else if (lock >= 0 && Form3->IsCommitting() && ++ticksWhileCommitWaits == 5) {
            ::close(lock.exchange(-1));
        }
    });
    // Should the window take no events while it commits, this ends the wait instead of a hang.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (const int fd = lock.exchange(-1); fd >= 0) ::close(fd);
    });
    watch.start();
    CheckAndInstall();
    done = true;
    watchdog.join();

    ASSERT_TRUE(lockTakenDuringDownloads) << "the downloads ended before the test could take the lock";
    EXPECT_EQ(ticksWhileCommitWaits, 5) << "the window took no events while the commit waited";
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    for (const ServedFile& file : {files.front(), files[1500], files.back()})
        EXPECT_EQ(Install().Read(file.installedPath), file.content);
}

// A failed image among four downloads at once ends the install with its message and nothing written.
TEST_F(DownloadWindow, AFailedImageAmongFourDownloadsWritesNothing) {
    std::vector<ServedFile> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(ServedFile(QStringLiteral("f%1.dll").arg(i), Noise(30000, static_cast<std::uint32_t>(70 + i))));
    files[2].response = TestHttpServer::Response{.status = 404, .body = "<html>Not Found</html>"};
    Publish(files);
    for (const ServedFile& file : files) Install().Write(file.installedPath, kOld);
    settingsLines = QStringLiteral("Downloads=4\r\nImageCacheMiB=0\r\n");
    OpenMainWindow();

    CheckAndInstall();

    EXPECT_EQ(messages, QStringList{"HTTP/1.1 404 Not Found"});
    for (const ServedFile& file : files) EXPECT_EQ(Install().Read(file.installedPath), kOld);
}

}  // namespace
}  // namespace kelvane::test
