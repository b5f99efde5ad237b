#include "Unit3.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "Application.h"
#include "Unit1.h"
#include "Unit2.h"
#include "base/Error.h"
#include "base/ProgressText.h"
#include "core/install/ImageCache.h"
#include "core/install/ImageDownloads.h"
#include "core/install/InstallPlan.h"
#include "core/install/InstallRecord.h"
#include "core/install/InstallSteps.h"
#include "core/records/InstallHistory.h"
#include "core/settings/ProgramSettings.h"

namespace kelvane {

std::int64_t DownloadedTotal = 0;
QPointer<TForm3> Form3;

namespace {

// How often the window repaints, takes clicks and moves its bar while the downloads run on their threads.
constexpr std::chrono::milliseconds kWindowRefresh{40};

// The sizes fit the labels' text in Tahoma; where another font stands in, a label grows so its text stays whole.
void PlaceLabel(QLabel* label, int x, int y, int width, int height) {
    label->setGeometry(QRect(QPoint(x, y), label->sizeHint().expandedTo(QSize(width, height))));
}

}  // namespace

TForm3::TForm3(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setWindowTitle(QStringLiteral("Herunterladen"));
    setFont(Application::WindowFont());
    setFixedSize(360, 88);

    Label1 = new QLabel(QStringLiteral("Herunterladen:"), this);
    PlaceLabel(Label1, 8, 8, 73, 13);
    Label2 = new QLabel(QStringLiteral("Entpacken:"), this);
    PlaceLabel(Label2, 8, 32, 54, 13);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setGeometry(96, 8, 256, 16);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar2 = new QProgressBar(this);
    ProgressBar2->setGeometry(96, 32, 256, 16);
    ProgressBar2->setRange(0, 100);
    ProgressBar2->setValue(0);
    ProgressBar2->setTextVisible(false);
    Button1 = new QPushButton(QStringLiteral("Abbrechen"), this);
    Button1->setGeometry(144, 56, 72, 24);
    Button1->setAutoDefault(false);
    Application::PressOnReturn(Button1);
    Label3 = new QLabel(this);
    Label3->hide();  // the window opens at its classic size; the line appears with the work

    // Enabled from creation: its first tick comes once the window has been shown.
    Timer1 = new QTimer(this);
    Timer1->setInterval(1);
    connect(Timer1, &QTimer::timeout, this, [this] {
        Application::RunHandler([this] { Timer1Timer(); });
        if (closeRequested_) CloseWindow();
    });
    Timer1->start();

    connect(Button1, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button1Click(); }); });

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TForm3::~TForm3() = default;

void TForm3::ShowDownloadProgress(std::int64_t bytes) {
    if (!scale_) return;
    // With nothing listed the bar keeps one step, so that any byte shows it full.
    ProgressBar1->setValue(scale_->Maximum() == 0 ? (bytes > 0 ? 1 : 0) : scale_->ValueFor(bytes));
}

void TForm3::Button1Click() { reject(); }

void TForm3::reject() {
    if (working_)
        CancelWork();
    else
        CloseWindow();
}

void TForm3::closeEvent(QCloseEvent* event) {
    if (working_) {
        CancelWork();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TForm3::CancelWork() {
    cancel_ = true;
    closeRequested_ = true;
    // Once the files are being put in place a cancel no longer stops the install; say so instead of nothing.
    if (committing_) ShowFinishing();
}

void TForm3::ShowFinishing() {
    Label3->setText(FinishingText());
    Button1->setEnabled(false);
    Button1->setToolTip(FinishingText());
}

void TForm3::MakeRoomForWork() {
    // The title bar draws the caption in its own font, mostly larger than the window's; leave room for its buttons.
    const int caption = QFontMetrics(QApplication::font()).horizontalAdvance(windowTitle()) * 5 / 4 + 120;
    const int w = std::max(360, caption);
    setFixedSize(w, 112);
    ProgressBar1->setGeometry(96, 8, w - 104, 16);
    ProgressBar2->setGeometry(96, 32, w - 104, 16);
    Label3->setGeometry(8, 56, w - 16, 16);
    Label3->show();
    Button1->setGeometry((w - 72) / 2, 80, 72, 24);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TForm3::CloseWindow() {
    closeRequested_ = false;
    QDialog::reject();
}

void TForm3::Timer1Timer() {
    Timer1->stop();
    DownloadedTotal = 0;

    const TForm2* list = Form2;
    std::vector<InstallRow> rows;
    for (const QTreeWidgetItem* row : list->Rows()) {
        if (row->checkState(kColumnFile) != Qt::Checked) continue;
        rows.push_back({row->text(kColumnFile), list->GroupHeader(row), row->text(kColumnImagePath),
                        row->text(kColumnImageSize), row->text(kColumnTargetSize), row->text(kColumnTargetMd5),
                        row->text(kColumnImageMd5)});
    }
    if (!Form1->Edit1->text().isEmpty()) Application::CompleteInterruptedInstall(Form1->Edit1->text());
    InstallPlan plan = PlanInstall(rows, Form1->Edit1->text(), Form1->SelectedBaseUrl(),
                                   Form1->VersionDirs.at(Form1->ComboBox4->currentIndex()));
    plan.platform = Form1->ComboBox3->currentText();
    plan.undoKeep = UndoKeepSetting(*Form1->SettingsFile);
    prunedBackups_.clear();
    undoKeep_ = plan.undoKeep;
    plan.prunedBackups = &prunedBackups_;
    plan.compared = list->Compared();
    plan.comparisonCache = list->ComparisonCache();

    scale_.emplace(plan.totalSize);
    unpackScale_.emplace(plan.contentSize);
    // A bar whose maximum equals its minimum shows a busy animation instead of its value.
    ProgressBar1->setRange(0, std::max(scale_->Maximum(), 1));
    ProgressBar1->setValue(0);
    ProgressBar2->setRange(0, std::max(unpackScale_->Maximum(), 1));
    ProgressBar2->setValue(0);
    setWindowTitle(DownloadCaption(static_cast<std::int64_t>(plan.images.size()), plan.totalSize));
    MakeRoomForWork();
    const auto files = static_cast<std::int64_t>(plan.images.size());
    Label3->setText(ProgressLine(0, files, 0, plan.totalSize, 0));
    outcome_ = Outcome::Failed;  // until the work says otherwise
    files_ = files;
    bytes_ = plan.totalSize;

    // From here on the window closes when the work ends, whether it finished or failed.
    working_ = true;
    struct EndOfWork {
        TForm3* window;
        ~EndOfWork() {
            window->working_ = false;
            window->committing_ = false;
            window->closeRequested_ = true;
        }
    } endOfWork{this};

    Form1->ApplyTransferLimits();
    const IniFile& settings = *Form1->SettingsFile;
    DownloadOptions options;
    options.retries = RetriesSetting(settings);
    cancel_ = false;
    options.cancel = &cancel_;
    const std::unique_ptr<ImageCache> cache = OpenImageCache(settings);
    options.cache = cache.get();

    // The window's own client downloads first, so that with one download at a time the server sees exactly the
    // connection and the cookies it saw before.
    const DownloadClients clients(Form1->IdHTTP1, DownloadsSetting(settings), plan.images.size(), settings);
    QElapsedTimer clock;
    clock.start();
    // The workers never touch a widget: the bar moves and the window's events are processed here, on its thread.
    try {
        InstallImages(
            plan, clients.All(), options,
            [this, files, &plan, &clock](const DownloadStatus& status) {
                DownloadedTotal = status.listedBytesDone;
                committing_ = status.committing;
                ShowDownloadProgress(status.bytesReceived);
                if (committing_)
                    ShowFinishing();
                else
                    Label3->setText(ProgressLine(static_cast<std::int64_t>(status.filesDone), files,
                                                 status.bytesReceived, plan.totalSize,
                                                 static_cast<double>(clock.nsecsElapsed()) / 1e9));
                ProgressBar2->setValue(unpackScale_->ValueFor(status.unpackedBytes));
                AntiFreeze::ProcessMessages();
            },
            kWindowRefresh);
    } catch (const InstallCancelled&) {
        outcome_ = Outcome::Cancelled;  // the user's own wish: nothing was written; the status line says so
        return;
    } catch (const InstallationChangedError&) {
        outcome_ = Outcome::Changed;  // the message box says what changed; the list then compares again
        throw;
    } catch (const Error& error) {
        // A download that failed at the source: shown as always, with where its server is set and "Server …".
        if (error.cause() != ErrorCause::Source) throw;
        Form1->OfferServer(error.message(), Form1->ComboBox1->currentIndex());
        return;
    }
    outcome_ = Outcome::Installed;
    // Every file is unpacked and in place: the unpack bar is full, also where there was nothing to count.
    ProgressBar2->setValue(ProgressBar2->maximum());
}

QStringList TForm3::PrunedBackupLines() const {
    QStringList lines;
    for (const int number : prunedBackups_) lines << PrunedBackupText(number, undoKeep_);
    return lines;
}

}  // namespace kelvane
