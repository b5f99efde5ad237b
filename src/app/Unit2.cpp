/*
 * Lists the manifest rows of a chosen version, compares each with the file in the target directory
 * and starts the install of the ticked rows. TForm1 builds the dialog, adds one group per manifest
 * section with its rows, starts Timer1 and shows it modally. The timer's single tick runs the
 * comparison, which fills the local columns and ticks the rows that differ. Every later tick
 * change recounts the summary. "Installieren" runs the download window modally, turns its outcome
 * into report_, updates the main window's status and installed version, and compares again. The
 * target, the settings file and the chosen version are always read from Form1.
 */
#include "Unit2.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QResizeEvent>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <algorithm>
#include <memory>
#include <vector>

#include "Application.h"
#include "Unit1.h"
#include "Unit3.h"
#include "base/Error.h"
#include "base/ProgressText.h"
#include "core/install/ChangeReport.h"
#include "core/compare/DigestCache.h"
#include "core/install/ExtraFiles.h"
#include "core/install/ImageCache.h"
#include "core/compare/LocalComparison.h"
#include "core/settings/ProgramSettings.h"
#include "core/source/VersionCatalogue.h"

namespace kelvane {

QPointer<TForm2> Form2;

namespace {

// Only the caption ("Datei") can be edited in place.
class CaptionOnlyDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Group rows have no valid parent, so neither they nor any column but the caption get an
    // editor.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (index.column() != kColumnFile || !index.parent().isValid()) return nullptr;
        return QStyledItemDelegate::createEditor(parent, option, index);
    }
};

// One column's header caption, its alignment (used for the header and for every row's cells) and
// its starting width.
struct ColumnSpec {
    const char* caption;
    Qt::Alignment alignment;
    int width;
};

// Indexed by column number: the constructor and AddRow read entry c for column c, so an entry's
// place decides which column it describes.
const ColumnSpec kColumns[kColumnCount] = {
    {"Datei", Qt::AlignLeft, 250},       {"Deine Größe", Qt::AlignRight, 80}, {"Dein MD5", Qt::AlignLeft, 150},
    {"Ziel-Größe", Qt::AlignRight, 80},  {"Ziel-MD5", Qt::AlignLeft, 150},    {"LZMA-Größe", Qt::AlignRight, 80},
    {"LZMA-MD5", Qt::AlignLeft, 150},    {"LZMA-Pfad", Qt::AlignLeft, 250},
};

}  // namespace

TForm2::TForm2(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Differenz"));
    setFont(Application::WindowFont());
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    setSizeGripEnabled(true);

    ListView1 = new QTreeWidget(this);
    ListView1->setColumnCount(kColumnCount);
    auto* header = ListView1->headerItem();
    for (int c = 0; c < kColumnCount; ++c) {
        header->setText(c, QString::fromUtf8(kColumns[c].caption));
        header->setTextAlignment(c, kColumns[c].alignment | Qt::AlignVCenter);
        ListView1->setColumnWidth(c, kColumns[c].width);
    }
    ListView1->header()->setStretchLastSection(false);
    ListView1->setRootIsDecorated(false);
    ListView1->setItemsExpandable(false);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setAllColumnsShowFocus(true);
    ListView1->setUniformRowHeights(true);
    ListView1->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    ListView1->setItemDelegate(new CaptionOnlyDelegate(ListView1));

    Button1 = new QPushButton(QStringLiteral("Installieren"), this);
    Button1->setAutoDefault(false);
    Button4 = new QPushButton(QStringLiteral("Zurück"), this);
    Button4->setAutoDefault(false);

    Timer1 = new QTimer(this);
    // A 1 ms interval lets the dialog show before the comparison starts; Timer1Timer stops the
    // timer first, so it runs once per start.
    Timer1->setInterval(1);

    Label1 = new QLabel(this);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Ticking or clearing a mark changes what an install would fetch.
    connect(ListView1, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem*, int column) {
        // While the timer is still pending, the comparison has not run yet; a summary counted then
        // would count unfinished marks.
        if (column == kColumnFile && !Timer1->isActive()) ShowSummary();
    });

    setTabOrder(ListView1, Button1);
    setTabOrder(Button1, Button4);

    // Escape and "Zurück" end the showing with the cancel result; QDialog maps Escape to reject().
    connect(Button4, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button1, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button1Click(); }); });
    connect(Timer1, &QTimer::timeout, this, [this] { Application::RunHandler([this] { Timer1Timer(); }); });

    Application::PressOnReturn(Button1);
    Application::PressOnReturn(Button4);

    // On a small screen the window opens smaller, so that "Installieren" is never off screen.
    const QScreen* primary = QGuiApplication::primaryScreen();
    // The fallback is half of the 1240 by 648 opening size, so the window then starts at the
    // screen's origin.
    const QPoint center = parent    ? parent->geometry().center()
                          : primary ? primary->availableGeometry().center()
                                    : QPoint(620, 324);
    Application::OpenWithin(this, QSize(1240, 648), center);
}

// The list goes after the members; its last signals must not reach a half-destroyed window.
TForm2::~TForm2() {
    QObject::disconnect(ListView1, nullptr, this, nullptr);
}

void TForm2::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    const int w = width();
    const int h = height();
    // The list leaves 40 px below it for the buttons and the summary. The label fills the space
    // between the two 96 px buttons, from x = 112 to w − 112. At w = 1240 that is 1016 px, and it
    // never goes below 0.
    ListView1->setGeometry(8, 8, w - 16, h - 48);
    Button4->setGeometry(8, h - 32, 96, 24);
    Button1->setGeometry(w - 8 - 96, h - 32, 96, 24);
    Label1->setGeometry(112, h - 38, std::max(0, w - 224), 34);
}

int TForm2::AddGroup(const QString& section) {
    auto* group = new QTreeWidgetItem(ListView1, QStringList{section});
    // A group row is only enabled: it cannot be selected, ticked or edited, and it carries no
    // comparison data.
    group->setFlags(Qt::ItemIsEnabled);
    group->setFirstColumnSpanned(true);
    QFont bold = group->font(0);
    bold.setBold(true);
    group->setFont(0, bold);
    group->setExpanded(true);
    // The returned id is the group's top-level index, which AddRow takes back. It stays valid as
    // long as no group before it is removed.
    return ListView1->indexOfTopLevelItem(group);
}

void TForm2::AddRow(int groupId, const ManifestRow& row) {
    QTreeWidgetItem* group = ListView1->topLevelItem(groupId);
    // The two local columns stay empty until the comparison fills them. A file missing from the
    // target keeps them empty.
    auto* item = new QTreeWidgetItem(group, QStringList{row.installedPath, QString(), QString(), row.targetSize,
                                                        row.targetMd5, row.imageSize, row.imageMd5, row.imagePath});
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEditable |
                   Qt::ItemNeverHasChildren);
    item->setCheckState(kColumnFile, Qt::Unchecked);
    for (int c = 0; c < kColumnCount; ++c) item->setTextAlignment(c, kColumns[c].alignment | Qt::AlignVCenter);
}

// Rows come group by group in list order. Timer1Timer relies on this order: the index it passes to
// apply points into both this list and the compared vector.
QList<QTreeWidgetItem*> TForm2::Rows() const {
    QList<QTreeWidgetItem*> rows;
    for (int g = 0; g < ListView1->topLevelItemCount(); ++g) {
        const QTreeWidgetItem* group = ListView1->topLevelItem(g);
        for (int r = 0; r < group->childCount(); ++r) rows.append(group->child(r));
    }
    return rows;
}

// Only for a row inside a group; a top-level item has no parent.
QString TForm2::GroupHeader(const QTreeWidgetItem* row) const { return row->parent()->text(kColumnFile); }

void TForm2::Timer1Timer() {
    Timer1->stop();
    const QList<QTreeWidgetItem*> rows = Rows();
    std::vector<ComparisonRow> compared;
    compared.reserve(static_cast<std::size_t>(rows.size()));
    for (const QTreeWidgetItem* row : rows)
        compared.push_back({row->text(kColumnFile), row->text(kColumnTargetSize), row->text(kColumnTargetMd5)});
    // Where the cache is off, one in memory of this comparison's own reads lets the install's check read nothing
    // twice.
    comparisonCache_ = OpenDigestCache(*Form1->SettingsFile);
    if (!comparisonCache_) comparisonCache_ = std::make_unique<DigestCache>(QString());
    DigestCache* cache = comparisonCache_.get();
    compared_.clear();
    compared_.reserve(compared.size());
    // With an empty target no interrupted install is looked for.
    if (!Form1->Edit1->text().isEmpty()) Application::CompleteInterruptedInstall(Form1->Edit1->text());
    // The files are read on worker threads; only this thread touches the list, one row after the other.
    const auto apply = [this, &rows, &compared](std::size_t index, const RowComparison& result) {
        // compared_ gets one entry per result, holding the row's caption and its local state.
        compared_.push_back({compared[index].caption, result.local});
        QTreeWidgetItem* row = rows[static_cast<qsizetype>(index)];
        if (result.local.exists) {
            row->setText(kColumnLocalSize, result.local.sizeText);
            row->setText(kColumnLocalMd5, result.local.md5Text);
        }
        // Only differing rows are ticked; a matching row keeps its mark. The first run starts from
        // AddRow's unchecked rows, and CompareAgain clears the marks before it runs this again.
        if (result.differs) row->setCheckState(kColumnFile, Qt::Checked);
    };
    {
        // The summary is counted once, after the walk, not on every mark the walk sets.
        const QSignalBlocker quiet(ListView1);
        CompareInstallation(Form1->Edit1->text(), compared, apply, {.cache = cache});
    }
    // Repaints the list once after the walk, whose changes were made with the list's signals
    // blocked.
    ListView1->viewport()->update();
    ShowSummary();
}

void TForm2::ShowSummary() {
    std::vector<ListedImage> listed;
    for (const QTreeWidgetItem* row : Rows())
        listed.push_back(
            {row->checkState(kColumnFile) == Qt::Checked, row->text(kColumnImageSize), row->text(kColumnImageMd5)});
    std::unique_ptr<ImageCache> cache;
    try {
        if (Form1) cache = OpenImageCache(*Form1->SettingsFile);
    } catch (const Error&) {
        // A refused "ImageCacheMiB" is said where it counts, at the install; the count goes on without the cache.
    }
    QStringList lines;
    if (!report_.isEmpty()) lines << report_;
    const QString target = Form1 ? Form1->Edit1->text() : QString();
    // A target that is set but is not a directory gets its own report instead of the count. An
    // empty target still gets the count.
    if (!target.isEmpty() && !QFileInfo(target).isDir())
        lines << MissingTargetReport(target);
    else
        lines << DifferenceSummaryText(CountDifference(listed, cache.get()));
    Label1->setText(lines.join(u'\n'));
    Label1->setToolTip(Label1->text());
}

void TForm2::OfferExtraRemoval() {
    QStringList listed;
    for (const QTreeWidgetItem* row : Rows()) listed << row->text(kColumnFile);
    const QString target = Form1->Edit1->text();
    const std::unique_ptr<DigestCache> cache = OpenDigestCache(*Form1->SettingsFile);
    const std::vector<ExtraFile> extra = FindExtraFiles(target, listed, cache.get());
    if (extra.empty()) return;
    const VersionNames names(Form1->Files().versionsFiles);
    // Relies on the main window's version choice being the one this list was built from.
    const QString version = Form1->VersionDirs.at(Form1->ComboBox4->currentIndex());
    const QString text =
        ExtraFilesText(extra, version, [&](const QString& directory) { return names.DisplayName(directory); });
    // The question names them; a long list is cut, the history names every one afterwards.
    constexpr std::size_t kNamed = 12;
    QStringList paths;
    for (std::size_t i = 0; i < extra.size() && i < kNamed; ++i) paths << extra[i].path;
    // For example, 15 extra files name 12 paths and end with "… und 3 weitere".
    if (extra.size() > kNamed) paths << QStringLiteral("\u2026 und %1 weitere").arg(extra.size() - kNamed);
    const QString question = QStringLiteral(
                                 "%1:\n%2\n\nKelvane hat sie angelegt, und sie sind seither unverändert. "
                                 "Entfernen? Das Entfernen steht danach im Verlauf und lässt sich "
                                 "zurücknehmen.")
                                 .arg(text, paths.join(u'\n'));
    if (!Application::Ask(question, QStringLiteral("Entfernen"))) {
        // Declining leaves the files in place and only adds the finding to the status text.
        report_ += QStringLiteral("; %1").arg(text);
        return;
    }
    const int removed = RemoveExtraFiles(target, extra, version, Form1->ComboBox3->currentText(),
                                         UndoKeepSetting(*Form1->SettingsFile), cache.get());
    report_ += QStringLiteral("; %1 aus früheren Versionen entfernt").arg(FilesText(removed));
}

void TForm2::CompareAgain() {
    {
        // Blocked, so clearing the marks does not recount the summary once per row; Timer1Timer
        // counts it once at its end.
        const QSignalBlocker quiet(ListView1);
        for (QTreeWidgetItem* row : Rows()) {
            row->setText(kColumnLocalSize, QString());
            row->setText(kColumnLocalMd5, QString());
            row->setCheckState(kColumnFile, Qt::Unchecked);
        }
    }
    Timer1Timer();
}

void TForm2::Button1Click() {
    // A target that does not exist is created by the install; that is asked once, before anything is fetched.
    const QString target = Form1->Edit1->text();
    // The question is asked only when at least one row is ticked; with none ticked nothing is
    // created and no question comes.
    if (!target.isEmpty() && !QFileInfo::exists(target)) {
        qsizetype checked = 0;
        for (const QTreeWidgetItem* row : Rows()) checked += row->checkState(kColumnFile) == Qt::Checked ? 1 : 0;
        if (checked > 0 &&
            !Application::Ask(CreateTargetQuestion(target, checked), QStringLiteral("Anlegen und installieren")))
            return;
    }
    TForm3::Outcome outcome = TForm3::Outcome::None;
    bool lateCancel = false;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    QStringList pruned;
    {
        // The download window lives exactly as long as its modal showing.
        auto window = std::make_unique<TForm3>(this);
        Form3 = window.get();
        // Declared after Form3 is set, so it is destroyed before the window, even when exec
        // throws. IdHTTP1Work checks Form3 and therefore never reaches a destroyed window.
        struct ClearReference {
            ~ClearReference() { Form3 = nullptr; }
        } clearReference;
        window->exec();
        // Every result is copied out while the window still exists.
        outcome = window->LastOutcome();
        lateCancel = window->CancelCameLate();
        files = window->InstalledFiles();
        bytes = window->InstalledBytes();
        pruned = window->PrunedBackupLines();
    }
    if (outcome == TForm3::Outcome::None) return;  // refused before the work: nothing changed, the message said why
    // report_ is replaced at each install, then extended below. An install that finished with 0
    // files reports that nothing was ticked.
    report_ = outcome == TForm3::Outcome::Cancelled ? CancelledReport()
              : outcome == TForm3::Outcome::Changed
                  ? QStringLiteral("Nichts installiert: die Installation wurde seit dem Vergleich verändert. Die Liste "
                                   "zeigt den neuen Stand.")
              : outcome == TForm3::Outcome::Failed  ? QStringLiteral(
                                                          "Die Installation ist fehlgeschlagen (siehe Meldung); "
                                                           "der Verlauf zeigt, was geschrieben wurde.")
              : files == 0 ? NothingCheckedReport()
                           : InstalledReport(Form1->SelectedVersionName(), files, bytes);
    if (lateCancel) report_ += QStringLiteral(" (\u201eAbbrechen\u201c kam, als die Dateien schon eingesetzt wurden)");
    // The status line says which installs can no longer be taken back.
    for (const QString& line : pruned) report_ += u' ' + line;
    // Only a finished install offers removal, even one with 0 files.
    if (outcome == TForm3::Outcome::Installed) OfferExtraRemoval();
    Form1->ShowStatus(report_);
    Form1->ShowInstalledVersion();
    // After a cancel the marks and local columns stay as they were and only the count is redone.
    // After any other outcome the target is read again from scratch.
    if (outcome == TForm3::Outcome::Cancelled)
        ShowSummary();
    else
        CompareAgain();
}

}  // namespace kelvane
