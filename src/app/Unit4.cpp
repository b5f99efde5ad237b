/*
 * The history window for one installation target lists every recorded change, shows whether the
 * files still match the newest record, and offers undo, redo and a return to a chosen state.
 * Refresh rebuilds the list and the status text from the records, then UpdateButtons enables the
 * actions. Each action button builds a German confirmation question and hands it to GoBack. GoBack
 * asks, completes an interrupted install, and checks for files changed since the last record
 * before it calls UndoChanges or RedoChange. The digest cache, UndoKeep and version names come
 * from Form1's settings while that window exists; otherwise the code falls back to no cache,
 * kDefaultUndoKeep and raw directory names.
 */
#include "Unit4.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QResizeEvent>
#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "Application.h"
#include "Unit1.h"
#include "base/Error.h"
#include "base/ProgressText.h"
#include "core/compare/DigestCache.h"
#include "core/records/HistoryView.h"
#include "core/records/InstallHistory.h"
#include "core/install/InstallRecord.h"
#include "core/settings/ProgramSettings.h"
#include "core/source/VersionCatalogue.h"
#include "platform/FileSystem.h"

namespace kelvane {

// Held as a QPointer, so it reads as null once the window has been destroyed.
QPointer<TForm4> Form4;

namespace {

// One history column: its UTF-8 header caption, the alignment used for the header and every cell,
// and its initial width in pixels.
struct HistoryColumnSpec {
    const char* caption;
    Qt::Alignment alignment;
    int width;
};

// Indexed by column number, so the eight entries must stay in the order of the cell texts Refresh
// builds: number, time, kind, version, platform, changes, backup, end.
const HistoryColumnSpec kHistoryColumns[kHistoryColumnCount] = {
    {"Nr.", Qt::AlignRight, 40},       {"Zeit", Qt::AlignLeft, 110},     {"Vorgang", Qt::AlignLeft, 95},
    {"Version", Qt::AlignLeft, 110},   {"Plattform", Qt::AlignLeft, 80}, {"ersetzt/neu", Qt::AlignRight, 95},
    {"Sicherung", Qt::AlignRight, 70}, {"Ende", Qt::AlignLeft, 200},
};

// The digest cache of the settings in use, so that checking the files since the last change reads none twice.
std::unique_ptr<DigestCache> CacheOfSettings() {
    // Without Form1 there are no settings to open, and callers pass the null pointer on via
    // cache.get().
    return Form1 ? OpenDigestCache(*Form1->SettingsFile) : nullptr;
}

int UndoKeepOfSettings() {
    return Form1 ? UndoKeepSetting(*Form1->SettingsFile) : kDefaultUndoKeep;
}

// A version directory as the version list names it.
QString VersionName(const QString& directory) {
    // Without Form1 the directory name is shown unchanged.
    return Form1 ? VersionNames(Form1->Files().versionsFiles).DisplayName(directory) : directory;
}

// "Installation von Version 1003 für linux_amd64 am 17.12.2026 22:38", "Rücknahme von Nr. 2 am …".
QString Describe(const QJsonObject& record) {
    // The cases are tested in order: toOrigin wins over any kind, then undo, redo and remove;
    // every other kind, install included, gets the installation text. Example: kind "undo" with
    // undoes "2" gives "Rücknahme von Nr. 2 am …".
    const QString time = LocalTimeText(RecordField(record, "time"));
    const QString kind = record.value(QStringLiteral("kind")).toString();
    if (record.value(QStringLiteral("toOrigin")).toBool())
        return QStringLiteral("Rücknahme bis zum Ursprung am %1").arg(time);
    if (kind == QLatin1String("undo"))
        return QStringLiteral("Rücknahme von Nr. %1 am %2").arg(RecordField(record, "undoes"), time);
    if (kind == QLatin1String("redo"))
        return QStringLiteral("Wiederholung (Rücknahme von Nr. %1) am %2").arg(RecordField(record, "undoes"), time);
    if (kind == QLatin1String("remove"))
        return QStringLiteral("Entfernen von %1, die nicht zu Version %2 gehören, am %3")
            .arg(FilesText(record.value(QStringLiteral("removed")).toInteger()),
                 VersionName(RecordField(record, "version")), time);
    return QStringLiteral("Installation von Version %1 für %2 am %3")
        .arg(VersionName(RecordField(record, "version")), RecordField(record, "platform"), time);
}

}  // namespace

// target_ is kept for every later record and status read; the title shows its full path.
TForm4::TForm4(const QString& target, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      target_(target) {
    setWindowTitle(QStringLiteral("Verlauf \u2013 %1").arg(FileSystem::FullPath(target)));
    setFont(Application::WindowFont());
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    setSizeGripEnabled(true);

    ListView1 = new QTreeWidget(this);
    ListView1->setColumnCount(kHistoryColumnCount);
    auto* header = ListView1->headerItem();
    // Header captions and alignments come from kHistoryColumns; vertical centring is added to each
    // column's horizontal alignment.
    for (int c = 0; c < kHistoryColumnCount; ++c) {
        header->setText(c, QString::fromUtf8(kHistoryColumns[c].caption));
        header->setTextAlignment(c, kHistoryColumns[c].alignment | Qt::AlignVCenter);
        ListView1->setColumnWidth(c, kHistoryColumns[c].width);
    }
    ListView1->header()->setStretchLastSection(true);
    ListView1->setRootIsDecorated(false);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setAllColumnsShowFocus(true);
    ListView1->setUniformRowHeights(true);

    Label1 = new QLabel(this);
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->setTextInteractionFlags(Qt::TextSelectableByMouse);

    Button1 = new QPushButton(QStringLiteral("&Rückgängig"), this);
    Button1->setToolTip(QStringLiteral("Die letzte Änderung zurücknehmen"));
    Button2 = new QPushButton(QStringLiteral("Zu &diesem Stand"), this);
    Button2->setToolTip(QStringLiteral("Alles ab der gewählten Installation zurücknehmen"));
    Button3 = new QPushButton(QStringLiteral("&Schließen"), this);
    Button4 = new QPushButton(QStringLiteral("&Wiederholen"), this);
    Button4->setToolTip(QStringLiteral("Die letzte Rücknahme zurücknehmen"));
    // Each button presses on Return instead of acting as the dialog's automatic default.
    for (QPushButton* button : {Button1, Button4, Button2, Button3}) {
        button->setAutoDefault(false);
        Application::PressOnReturn(button);
    }
    connect(Button1, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button2Click(); }); });
    // Closing goes straight to reject, without RunHandler around it.
    connect(Button3, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button4, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button4Click(); }); });
    // A change of selection only affects Button2, but UpdateButtons re-reads all three states.
    connect(ListView1, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });

    // Without a parent the window is centred on the fixed point 480,300.
    const QPoint center = parent ? parent->geometry().center() : QPoint(480, 300);
    Application::OpenWithin(this, QSize(820, 420), center);
    // Refresh runs last because UpdateButtons needs every button created.
    Refresh();
}

// The list goes after the members; its last signals must not reach a half-destroyed window.
TForm4::~TForm4() {
    QObject::disconnect(ListView1, nullptr, this, nullptr);
}

// The list takes everything but the bottom 88 pixels, the status label sits above the button row,
// and the close button stays at the right edge. Example: at 820×420 the list is 804×332, the label
// starts at y 344, the buttons at y 388, and Button3 at x 716.
void TForm4::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    const int w = width();
    const int h = height();
    ListView1->setGeometry(8, 8, w - 16, h - 88);
    Label1->setGeometry(8, h - 76, w - 16, 36);
    Button1->setGeometry(8, h - 32, 110, 24);
    Button4->setGeometry(124, h - 32, 110, 24);
    Button2->setGeometry(240, h - 32, 130, 24);
    Button3->setGeometry(w - 8 - 96, h - 32, 96, 24);
}

void TForm4::Refresh() {
    // The list is rebuilt from the records on every call, so no item survives a refresh.
    ListView1->clear();
    for (const HistoryRow& row : HistoryRows(target_, VersionName)) {
        auto* item =
            new QTreeWidgetItem(ListView1, QStringList{QString::number(row.number), row.time, row.kind, row.version,
                                                       row.platform, row.changes, row.backup, row.end});
        for (int c = 0; c < kHistoryColumnCount; ++c)
            item->setTextAlignment(c, kHistoryColumns[c].alignment | Qt::AlignVCenter);
        // backTo is what Button2Click reads: a negative value means going back to the origin, zero
        // means the row offers no going back, and a positive value is the install to go back
        // before.
        item->setData(kHistoryNumber, Qt::UserRole, row.backTo);
        // The end text is long, so the full text is also in the tooltip.
        item->setToolTip(kHistoryEnd, row.end);
    }

    // The cache lives only for this status read.
    const std::unique_ptr<DigestCache> cache = CacheOfSettings();
    const InstallationStatus status = ReadInstallationStatus(target_, cache.get());
    QStringList lines;
    // No record, no changed files, or the changed file names joined by commas after the last
    // record's number.
    if (!status.last)
        lines << QStringLiteral("Für %1 ist keine Installation verzeichnet.").arg(FileSystem::FullPath(target_));
    else if (status.changed.isEmpty())
        lines << QStringLiteral("Alle Dateien sind so, wie Nr. %1 sie geschrieben hat.")
                     .arg(RecordField(*status.last, "number"));
    else
        lines << QStringLiteral("Seit Nr. %1 geändert: %2")
                     .arg(RecordField(*status.last, "number"), status.changed.join(QStringLiteral(", ")));
    // An unfinished install is reported only when the status holds a count of files still to
    // rename.
    if (status.waiting)
        lines << QStringLiteral(
                     "Eine unterbrochene Installation wartet: %1 noch umzubenennen (die nächste "
                     "Prüfung oder Installation schließt sie ab).")
                     .arg(FilesText(static_cast<qsizetype>(*status.waiting)));
    Label1->setText(lines.join(u'\n'));
    // The tooltip repeats the whole text, which can be cut off in the 36-pixel label.
    Label1->setToolTip(Label1->text());
    UpdateButtons();
}

// Undo and redo depend on the records alone. Going back needs a current item that is also
// selected, because the current item can remain after the selection is cleared, and its stored
// backTo must be non-zero.
void TForm4::UpdateButtons() {
    Button1->setEnabled(NextToUndo(target_).has_value());
    Button4->setEnabled(NextToRedo(target_).has_value());
    const QTreeWidgetItem* chosen = ListView1->currentItem();
    Button2->setEnabled(chosen && chosen->isSelected() && chosen->data(kHistoryNumber, Qt::UserRole).toInt() != 0);
}

// The newest record is read again at click time rather than taken from the list.
void TForm4::Button1Click() {
    const std::optional<QJsonObject> newest = NextToUndo(target_);
    if (!newest) return;
    const QString number = RecordField(*newest, "number");
    const bool install = newest->value(QStringLiteral("kind")).toString() == QLatin1String("install");
    // Install records report replaced and created counts; other kinds use fileCount. Example:
    // replaced 1 and created 3 give "1 ersetzte Datei bekommt ihren Inhalt von vor Nr. 5 zurück, 3
    // neue Dateien werden entfernt."
    const auto count = [&](const char* field) { return newest->value(QLatin1String(field)).toInteger(); };
    const qint64 replaced = count("replaced");
    const qint64 created = count("created");
    const qint64 files = newest->value(QStringLiteral("fileCount")).toInteger();
    const QString effect =
        install
            ? QStringLiteral("%1 %2 ihren Inhalt von vor Nr. %3 zurück, %4 entfernt.")
                  .arg(replaced == 1 ? QStringLiteral("1 ersetzte Datei")
                                     : QStringLiteral("%1 ersetzte Dateien").arg(replaced),
                       replaced == 1 ? QStringLiteral("bekommt") : QStringLiteral("bekommen"), number,
                       created == 1 ? QStringLiteral("1 neue Datei wird")
                                    : QStringLiteral("%1 neue Dateien werden").arg(created))
            : QStringLiteral("%1 %2 wieder den Stand von vor Nr. %3.")
                  .arg(FilesText(files), files == 1 ? QStringLiteral("bekommt") : QStringLiteral("bekommen"), number);
    // std::nullopt gives UndoChanges no target state.
    GoBack(std::nullopt, QStringLiteral("Nr. %1 zurücknehmen (%2)?\n\n%3 Auch das Zurücknehmen steht danach im "
                                        "Verlauf; \u201eWiederholen\u201c nimmt es zurück.")
                             .arg(number, Describe(*newest), effect));
}

void TForm4::Button4Click() {
    const std::optional<QJsonObject> undo = NextToRedo(target_);
    if (!undo) return;
    // The redo flag makes GoBack call RedoChange, which takes no target, so the nullopt is unused
    // there.
    GoBack(std::nullopt,
           QStringLiteral("Nr. %1 zurücknehmen (%2)?\n\nWas sie zurückgenommen hat, ist danach wieder in Kraft.")
               .arg(RecordField(*undo, "number"), Describe(*undo)),
           true);
}

void TForm4::Button2Click() {
    const QTreeWidgetItem* chosen = ListView1->currentItem();
    const int install = chosen ? chosen->data(kHistoryNumber, Qt::UserRole).toInt() : 0;
    // A negative backTo goes back to the origin, passed to GoBack as target 0.
    if (install < 0) {
        GoBack(0, QStringLiteral("Zum Ursprung zurückgehen, dem Stand vor der ersten Installation?\n\nJede Datei, "
                                 "die Kelvane je geändert hat, bekommt ihren Stand von davor zurück; was seitdem neu "
                                 "ist, wird entfernt. \u201eWiederholen\u201c nimmt das zurück."));
        return;
    }
    // A chosen install that is not among the applied ones ends the click silently.
    if (install == 0) return;
    const std::vector<AppliedInstall> applied = AppliedInstalls(target_);
    const auto from =
        std::find_if(applied.begin(), applied.end(), [&](const AppliedInstall& a) { return a.install == install; });
    if (from == applied.end()) return;
    QStringList taken;
    // The loop walks from the last applied entry back to the chosen one, which is included,
    // because the reverse end points just past from. Example: applied installs 3, 4, 5 with 4
    // chosen list Nr. 5, then Nr. 4.
    for (auto it = applied.rbegin(); it != std::make_reverse_iterator(from); ++it)
        taken << QStringLiteral("Nr. %1 (%2)").arg(RecordField(it->record, "number"), Describe(it->record));
    GoBack(install, QStringLiteral("Zum Stand von vor Nr. %1 zurückgehen?\n\nZurückgenommen wird, neueste zuerst:\n%2")
                        .arg(install)
                        .arg(taken.join(u'\n')));
}

// Order matters: confirm, finish any interrupted install, then read the status, so that the
// changed-file check sees the completed state. force is set only when the user accepts a second
// question naming the changed files.
void TForm4::GoBack(std::optional<int> to, const QString& question, bool redo) {
    if (!Application::Ask(question, QStringLiteral("Zurücknehmen"))) return;
    if (Form1) Application::CompleteInterruptedInstall(target_);
    const std::unique_ptr<DigestCache> cache = CacheOfSettings();
    // Files changed since the change are named before anything is touched; going on overwrites what was changed.
    const InstallationStatus status = ReadInstallationStatus(target_, cache.get());
    bool force = false;
    if (!status.changed.isEmpty()) {
        const QString refusal =
            QStringLiteral(
                "Seit Nr. %1 geändert: %2.\n\nEs wurde nichts zurückgenommen. \u201eTrotzdem\u201c stellt den "
                "Stand davor trotzdem her; die Änderungen an diesen Dateien gehen dabei verloren.")
                .arg(RecordField(*status.last, "number"), status.changed.join(QStringLiteral(", ")));
        if (!Application::Ask(refusal, QStringLiteral("Trotzdem"))) return;
        force = true;
    }
    UndoResult result;
    // On an error the list is refreshed, so it shows what was already done, and the error is
    // rethrown to the handler around the click.
    try {
        result = redo ? RedoChange(target_, force, UndoKeepOfSettings(), cache.get())
                      : UndoChanges(target_, to, force, UndoKeepOfSettings(), cache.get());
    } catch (const Error&) {
        Refresh();
        throw;
    }
    QStringList undone;
    for (const int number : result.undone) undone << QString::number(number);
    // Redo names its undo record. An undone list of exactly {0} means the origin was reached.
    // Otherwise the numbers are joined, for example {5, 4} gives "Nr. 5, 4 zurückgenommen".
    const QString done =
        redo ? QStringLiteral("Rücknahme Nr. %1 zurückgenommen").arg(undone.join(QStringLiteral(", ")))
        : result.undone == std::vector<int>{0} ? QStringLiteral("Zurück zum Ursprung")
                                               : QStringLiteral("Nr. %1 zurückgenommen").arg(undone.join(QStringLiteral(", ")));
    lastReport_ = QStringLiteral("%1: %2 wiederhergestellt, %3 entfernt.")
                      .arg(done, FilesText(result.restored), FilesText(result.removed));
    Refresh();
    // The report is prepended after Refresh, because Refresh replaces the label text.
    Label1->setText(lastReport_ + u'\n' + Label1->text());
}

}  // namespace kelvane
