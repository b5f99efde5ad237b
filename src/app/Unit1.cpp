#include "Unit1.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "Application.h"
#include "ServerDialog.h"
#include "Unit2.h"
#include "Unit3.h"
#include "Unit4.h"
#include "base/Error.h"
#include "core/install/ChangeReport.h"
#include "core/records/HistoryView.h"
#include "core/source/FetchedManifests.h"
#include "core/records/InstallHistory.h"
#include "core/source/Manifest.h"
#include "core/source/ManifestCopy.h"
#include "core/settings/ProgramSettings.h"
#include "core/source/UpdateUrls.h"
#include "core/source/VersionCatalogue.h"
#include "platform/FileSystem.h"

namespace kelvane {

QPointer<TForm1> Form1;
QPointer<THostDialog> HostDialog;

namespace {


// Blocking transfers keep the window from repainting; the wait cursor says that work is going on.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// A label above a field: the label's height, a gap, then the field's height.
constexpr int kLabelHeight = 14;
constexpr int kFieldTop = kLabelHeight + 1;
constexpr int kRowHeight = kFieldTop + 22;

// The main window's size at start, and its smallest: the two boxes, the installed version, the buttons and the
// status line.
constexpr int kMainWidth = 480;
constexpr int kMainHeight = 214;

// Where a box's row of label and field starts: the style decides how much room the title and frame line take
// (some draw the title above the frame), so the row starts just inside what the box reports as its contents.
int RowTop(const QGroupBox* box) {
    const QRect inside = box->contentsRect();
    return std::max(0, std::min(inside.top() + 1, inside.bottom() + 1 - kRowHeight));
}

}  // namespace

TForm1::TForm1(const QString& executableDirectory, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      files_(LocateProgramFiles(executableDirectory)) {
    setWindowTitle(QStringLiteral("Kelvane"));
    setFont(Application::WindowFont());
    // Wider than it must be, so a long target shows more than its end; only the width changes with the window.
    setMinimumSize(kMainWidth, kMainHeight);
    setMaximumHeight(kMainHeight);
    resize(kMainWidth, kMainHeight);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    GroupBox1 = new QGroupBox(QStringLiteral("Einstellungen"), this);
    Label1 = new QLabel(QStringLiteral("Ziel-Verzeichnis:"), GroupBox1);
    Edit1 = new QLineEdit(GroupBox1);
    Edit1->setMaxLength(32767 * 1024);  // no practical limit on the directory text

    GroupBox2 = new QGroupBox(QStringLiteral("Ziel-Version"), this);
    Label3 = new QLabel(QStringLiteral("Quelle:"), GroupBox2);
    ComboBox1 = new QComboBox(GroupBox2);
    ComboBox1->addItems({QStringLiteral("3.0.3 bis 3.0.13.1"), QStringLiteral("ab 3.0.11")});
    ComboBox1->setCurrentIndex(-1);
    Label4 = new QLabel(QStringLiteral("Version:"), GroupBox2);
    ComboBox4 = new QComboBox(GroupBox2);
    ComboBox4->setMaxVisibleItems(20);

    Button3 = new QPushButton(QStringLiteral("Differenz prüfen"), this);
    Button4 = new QPushButton(QStringLiteral("Einstellungen speichern"), this);

    Label5 = new QLabel(QStringLiteral("Plattform:"), GroupBox1);
    ComboBox3 = new QComboBox(GroupBox1);
    ComboBox3->addItems(PlatformNames());
    ComboBox3->setMaxVisibleItems(20);

    // The buttons added to the window are reached by their mnemonics (and the mouse) and stay out of the Tab
    // order, which walks the fields and the two commands as it always has.
    Button5 = new QPushButton(QStringLiteral("\u2026"), GroupBox1);
    Button5->setToolTip(QStringLiteral("Ziel-Verzeichnis wählen (Strg+O)"));
    Button5->setFocusPolicy(Qt::ClickFocus);
    Label6 = new QLabel(this);
    Label6->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Button6 = new QPushButton(QStringLiteral("&Verlauf \u2026"), this);
    Button6->setFocusPolicy(Qt::ClickFocus);
    Button7 = new QPushButton(QStringLiteral("&Server \u2026"), this);
    Button7->setFocusPolicy(Qt::ClickFocus);
    Label7 = new QLabel(this);
    Label7->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Label7->setFrameShape(QFrame::StyledPanel);
    Label7->setFrameShadow(QFrame::Sunken);

    setTabOrder(Edit1, ComboBox3);
    setTabOrder(ComboBox3, ComboBox1);
    setTabOrder(ComboBox1, ComboBox4);
    setTabOrder(ComboBox4, Button3);
    setTabOrder(Button3, Button4);

    // Only the user's choice rebuilds the catalogue; the program never sets the source itself.
    connect(ComboBox1, &QComboBox::activated, this, [this] { Application::RunHandler([this] { ComboBox1Change(); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button3Click(); }); });
    connect(Button4, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button4Click(); }); });
    connect(Button5, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button5Click(); }); });
    connect(Button6, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button6Click(); }); });
    connect(Button7, &QPushButton::clicked, this, [this] { Application::RunHandler([this] { Button7Click(); }); });
    connect(Edit1, &QLineEdit::editingFinished, this,
            [this] { Application::RunHandler([this] { ShowInstalledVersion(); }); });
    Application::PressOnReturn(Button3);
    Application::PressOnReturn(Button4);
    // The two commands keep their captions as they are; their keys work without an underlined letter.
    const auto shortcut = [this](const QKeySequence& keys, QPushButton* button) {
        connect(new QShortcut(keys, this), &QShortcut::activated, button, &QPushButton::click);
    };
    shortcut(QKeySequence(Qt::ALT | Qt::Key_D), Button3);
    shortcut(QKeySequence(Qt::ALT | Qt::Key_E), Button4);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), Button5);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this, &QWidget::close);
    IdHTTP1.SetWorkHandler([this](qint64 workCount) { IdHTTP1Work(workCount); });

    FormCreate();
    LayOut();

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayOut();
}

void TForm1::LayOut() {
    const int w = width();
    GroupBox1->setGeometry(8, 4, w - 16, 64);
    const int boxWidth = GroupBox1->width();
    const int upperRow = RowTop(GroupBox1);
    // The platform keeps its place at the right; the target field takes the rest of the width.
    const int platformX = boxWidth - 118;
    Label5->setGeometry(platformX, upperRow, 108, kLabelHeight);
    ComboBox3->setGeometry(platformX, upperRow + kFieldTop, 108, 22);
    Button5->setGeometry(platformX - 8 - 24, upperRow + kFieldTop, 24, 22);
    Edit1->setGeometry(10, upperRow + kFieldTop, Button5->x() - 4 - 10, 22);
    Label1->setGeometry(10, upperRow, Edit1->width(), kLabelHeight);

    GroupBox2->setGeometry(8, 72, w - 16, 64);
    const int lowerRow = RowTop(GroupBox2);
    Label3->setGeometry(10, lowerRow, 172, kLabelHeight);
    ComboBox1->setGeometry(10, lowerRow + kFieldTop, 172, 22);
    Label4->setGeometry(190, lowerRow, GroupBox2->width() - 200, kLabelHeight);
    ComboBox4->setGeometry(190, lowerRow + kFieldTop, GroupBox2->width() - 200, 22);

    Label6->setGeometry(10, 140, w - 20, 16);
    Button4->setGeometry(8, 160, 144, 26);
    Button7->setGeometry(158, 160, 76, 26);
    Button6->setGeometry(240, 160, 76, 26);
    Button3->setGeometry(w - 8 - 144, 160, 144, 26);
    Label7->setGeometry(8, 192, w - 16, 18);
}

// The children go after the members: the field's last focus-out must not reach a half-destroyed window.
TForm1::~TForm1() {
    QObject::disconnect(Edit1, nullptr, this, nullptr);
}

void TForm1::FormCreate() {
    SettingsFile = std::make_unique<IniFile>(files_.settingsFile);
    Edit1->setText(SettingsFile->ReadString(kSettingsSection, QStringLiteral("Client"), QString()));
    ComboBox3->setCurrentIndex(StoredPlatformIndex(*SettingsFile));
    VersionDirs.clear();
    versionNames_.clear();
    ShowInstalledVersion();
}

void TForm1::Button4Click() {
    CreateDirectoryFor(files_.settingsFile);
    SettingsFile->WriteString(kSettingsSection, QStringLiteral("Client"), Edit1->text());
    SettingsFile->WriteString(
        kSettingsSection, QStringLiteral("Platform"),
        PlatformTextToStore(ComboBox3->currentIndex(),
                            SettingsFile->ReadString(kSettingsSection, QStringLiteral("Platform"), QString())));
    ShowStatus(SettingsSavedReport(FileSystem::FullPath(files_.settingsFile)));
}

void TForm1::ShowStatus(const QString& text) {
    Label7->setText(text);
    Label7->setToolTip(text);  // a long line is cut by the window's edge; the whole of it stays at hand
}

void TForm1::ShowInstalledVersion() {
    const QString target = Edit1->text();
    std::optional<AppliedInstall> installed;
    bool anyRecord = false;
    if (!target.isEmpty()) {
        // A history that cannot be read must not stop the window from opening; the history window says why.
        try {
            installed = InstalledNow(target, &anyRecord);
        } catch (const Error&) {
        }
    }
    const VersionNames names(files_.versionsFiles);
    const QString directory = installed ? installed->original.value(QStringLiteral("version")).toString() : QString();
    Label6->setText(installed   ? InstalledVersionText(*installed, names.DisplayName(directory))
                    : anyRecord ? QStringLiteral("Installiert: keine Version durch Kelvane (alles zurückgenommen)")
                                : QStringLiteral("Installiert: keine Installation durch Kelvane verzeichnet"));
    // The version list marks the installed directory; the names behind it stay as the catalogue gave them.
    const int chosen = ComboBox4->currentIndex();
    for (int i = 0; i < ComboBox4->count() && i < versionNames_.size(); ++i)
        ComboBox4->setItemText(i, VersionDirs.at(i) == directory && !directory.isEmpty()
                                      ? InstalledMark(versionNames_.at(i))
                                      : versionNames_.at(i));
    ComboBox4->setCurrentIndex(chosen);
}

QString TForm1::SelectedVersionName() const {
    const int version = ComboBox4->currentIndex();
    return version >= 0 && version < versionNames_.size() ? versionNames_.at(version) : QString();
}

void TForm1::Button5Click() {
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Ziel-Verzeichnis wählen"), Edit1->text());
    if (chosen.isEmpty()) return;
    Edit1->setText(QDir::toNativeSeparators(chosen));
    ShowInstalledVersion();
}

void TForm1::Button6Click() {
    if (Edit1->text().isEmpty()) {
        ShowStatus(QStringLiteral("Bitte zuerst ein Ziel-Verzeichnis angeben; der Verlauf gehört zu ihm."));
        return;
    }
    TForm4 history(Edit1->text(), this);
    Form4 = &history;
    history.exec();
    ShowInstalledVersion();
    if (!history.LastReport().isEmpty()) ShowStatus(history.LastReport());
}

void TForm1::Button7Click() {
    TServerDialog dialog(*SettingsFile, {ComboBox1->itemText(0), ComboBox1->itemText(1)}, this);
    ServerDialog = &dialog;
    if (dialog.exec() != QDialog::Accepted) return;
    ShowStatus(
        QStringLiteral("Server-Einstellungen gespeichert in %1.").arg(FileSystem::FullPath(files_.settingsFile)));
    // The listing follows the new host at once.
    if (ComboBox1->currentIndex() >= 0) ComboBox1Change();
}

void TForm1::OfferServer(const QString& message, int source) {
    const QString detail = ServerSettingDetail(ComboBox1->itemText(source), HostKeyForSource(source),
                                               FileSystem::FullPath(files_.settingsFile));
    if (Application::OfferAfterError(message, detail, QStringLiteral("Server \u2026"))) Button7Click();
}

QString TForm1::SelectedBaseUrl() const {
    const int source = ComboBox1->currentIndex();
    return SourceBaseUrl(source, StoredHost(*SettingsFile, source));
}

void TForm1::ApplyTransferLimits() {
    // Read at each use, like the hosts, so an edited settings file counts from the next transfer on.
    kelvane::ApplyTransferLimits(*SettingsFile, IdHTTP1);
}

bool TForm1::AskForHost(int source) {
    const QString key = HostKeyForSource(source);
    THostDialog dialog(ComboBox1->itemText(source), key, FileSystem::FullPath(files_.settingsFile), this);
    HostDialog = &dialog;
    QString host;
    for (;;) {
        if (dialog.exec() != QDialog::Accepted) return false;
        try {
            host = CheckedHost(source, dialog.Host());  // refuses what the listing would refuse
        } catch (const Error& error) {
            Application::ShowError(error.message());
            continue;
        }
        break;
    }
    CreateDirectoryFor(files_.settingsFile);
    SettingsFile->WriteString(kSettingsSection, key, host);  // in the one form every setter stores
    return true;
}

namespace {

// Whether a failed request means that the source could not be reached, rather than that it answered "no".
bool SourceUnreachable(const Error& error) {
    const auto* transfer = dynamic_cast<const TransferError*>(&error);
    if (transfer == nullptr) return false;
    switch (transfer->WhatFailed()) {
        case TransferError::Cause::Dropped:
        case TransferError::Cause::TimedOut:
        case TransferError::Cause::ServerStatus:
        case TransferError::Cause::Other:
            return true;
        default:
            return false;
    }
}

}  // namespace

void TForm1::ComboBox1Change() {
    // A first start has no server: ask for it before anything changes, so that "Abbrechen" changes nothing.
    const int source = ComboBox1->currentIndex();
    if (source >= 0 && StoredHost(*SettingsFile, source).isEmpty() && !AskForHost(source)) return;

    const VersionNames versions(files_.versionsFiles);
    ComboBox4->clear();
    VersionDirs.clear();
    versionNames_.clear();

    EncodedText listing;
    {
        WaitCursor wait;
        QString url;
        try {
            url = SelectedBaseUrl();
        } catch (const Error& error) {
            OfferServer(error.message(), source);  // a host the listing would refuse
            return;
        }
        ApplyTransferLimits();
        try {
            listing = IdHTTP1.GetEncodedText(url);
        } catch (const Error& error) {
            if (error.cause() != ErrorCause::Source) throw;
            // A source out of reach still offers the versions fetched ahead (kelvane-cli fetch).
            const QStringList kept = SourceUnreachable(error) ? FetchedManifests().KeptVersions(url) : QStringList();
            if (kept.isEmpty()) {
                OfferServer(error.message(), source);
                return;
            }
            for (const QString& directory : kept) {
                VersionDirs.append(directory);
                versionNames_.append(versions.DisplayName(directory));
                ComboBox4->addItem(versionNames_.last());
            }
            ComboBox4->setCurrentIndex(-1);
            ShowInstalledVersion();
            ShowStatus(QStringLiteral("Die Quelle ist nicht erreichbar; die Liste zeigt die vorab geholten Versionen "
                                      "(ohne Netz: Manifest und Abbild-Cache von kelvane-cli fetch)."));
            return;
        }
    }

    for (const QString& link : ListingLinks(std::move(listing))) AddVersionLink(link, versions);
    // The first item added to an empty list becomes current on its own; the user has chosen no version yet.
    ComboBox4->setCurrentIndex(-1);
    ShowInstalledVersion();
}

void TForm1::AddVersionLink(const QString& link, const VersionNames& versions) {
    // A link that fails is skipped on its own, before either list grows, so the two lists stay in step.
    const auto version = VersionFromLink(link, versions);
    if (!version) return;
    VersionDirs.append(version->directory);
    versionNames_.append(version->displayName);
    ComboBox4->addItem(version->displayName);
}

void TForm1::Button3Click() {
    const int source = ComboBox1->currentIndex();
    const int platform = ComboBox3->currentIndex();
    const int version = ComboBox4->currentIndex();
    if (source < 0 || platform < 0 || version < 0) {
        ShowStatus(MissingChoiceReport(source >= 0, platform >= 0, version >= 0));
        return;
    }

    // Without a target every row would be compared against nothing and the install refused only at its end.
    if (Edit1->text().isEmpty()) throw Error(EmptyTargetRefusal());

    const QString platformName = ComboBox3->currentText();
    std::optional<IniFile> manifest;
    {
        WaitCursor wait;
        const QString url = ManifestUrl(SelectedBaseUrl(), VersionDirs.at(version), platformName);
        ApplyTransferLimits();
        EncodedText body;
        const ManifestKey key{SelectedBaseUrl(), VersionDirs.at(version), platformName};
        FetchedManifests fetched;
        QString note;
        try {
            body = IdHTTP1.GetEncodedText(url);
        } catch (const Error& error) {
            if (error.cause() != ErrorCause::Source) throw;
            // A source out of reach: the manifest fetched ahead, if there is one, and the image cache.
            std::optional<EncodedText> kept = SourceUnreachable(error) ? fetched.ReadKept(key) : std::nullopt;
            if (!kept) {
                OfferServer(ManifestFailureMessage(error.message(), SelectedVersionName(), platformName), source);
                return;
            }
            body = std::move(*kept);
            note = QStringLiteral("Die Quelle ist nicht erreichbar; verglichen wird mit dem vorab geholten Manifest "
                                  "von %1, installiert aus dem Abbild-Cache.")
                       .arg(SelectedVersionName());
        }
        if (const std::optional<ManifestChange> change = fetched.Remember(key, body.bytes)) {
            if (StrictManifestsSetting(*SettingsFile))
                throw SourceError(ManifestChangeText(key, *change) +
                                  QStringLiteral(" Mit \u201eStrictManifests=1\u201c wird es abgewiesen."));
            note += (note.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("Warnung: ") +
                    ManifestChangeText(key, *change);
        }
        manifest = WriteManifestCopy(files_.manifestCopyFile, std::move(body));
        if (!note.isEmpty()) ShowStatus(note);
    }

    // Only the newest difference window is ever used again; the previous one goes now.
    if (Form2) Form2->deleteLater();
    Form2 = new TForm2(this);
    Form2->setWindowTitle(DifferenceTitle(SelectedVersionName(), platformName));

    AddManifestSection(kCommonSection, *manifest);
    AddManifestSection(PlatformSection(platformName), *manifest);

    Form2->Timer1->start();
    Form2->exec();
}

void TForm1::AddManifestSection(const QString& section, const IniFile& manifest) {
    const int group = Form2->AddGroup(section);
    for (const ManifestRow& row : ReadManifestSection(manifest, section)) Form2->AddRow(group, row);
}

void TForm1::IdHTTP1Work(qint64 workCount) {
    if (Form3) Form3->ShowDownloadProgress(DownloadedTotal + workCount);
}

THostDialog::THostDialog(const QString& sourceName, const QString& key, const QString& settingsFile, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Server einstellen"));
    setFont(Application::WindowFont());

    Label1 = new QLabel(QStringLiteral("Für die Quelle \u201e%1\u201c ist noch kein Server eingestellt.\nServer "
                                       "(Rechnername oder Rechnername:Port):")
                            .arg(sourceName),
                        this);
    Edit1 = new QLineEdit(this);
    Edit1->setPlaceholderText(QStringLiteral("server.example:8080"));
    Label2 = new QLabel(
        QStringLiteral("Gespeichert als \u201e%1\u201c im Abschnitt [Kelvane] von\n%2").arg(key, settingsFile), this);
    Label2->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Label1->setBuddy(Edit1);

    QHBoxLayout* buttons = Application::OkCancelRow(this, Button1, Button2);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(Edit1);
    layout->addWidget(Label2);
    layout->addLayout(buttons);
    setMinimumWidth(360);
    Edit1->setFocus();
}

}  // namespace kelvane
