/*
 * Edits the update hosts, proxy and MaxRate of a settings file. The constructor reads each value
 * once, through the known key's default when it is missing, fills four line edits with it and
 * keeps the first-shown text. On OK, Save writes only the fields whose trimmed text differs from
 * that first text. accept runs Save through RunHandler, so a thrown refusal is shown and the
 * dialog stays open with the typed values.
 */
#include "ServerDialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <utility>
#include <vector>

#include "Application.h"
#include "core/settings/ProgramSettings.h"
#include "core/source/UpdateUrls.h"
#include "platform/FileSystem.h"

namespace kelvane {

// A QPointer goes null when the dialog is destroyed, so code that keeps it can test it before use.
QPointer<TServerDialog> ServerDialog;

TServerDialog::TServerDialog(const IniFile& settings, const QStringList& sourceNames, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      settingsFile_(settings.FileName()) {
    setWindowTitle(QStringLiteral("Server"));
    setFont(Application::WindowFont());

    const auto stored = [&](const QString& key) {
        const SettingsKey* known = FindSettingsKey(key);
        // A key unknown to FindSettingsKey reads with an empty default.
        return settings.ReadString(kSettingsSection, key, known ? known->defaultText : QString());
    };
    hosts_[0] = stored(HostKeyForSource(0));
    hosts_[1] = stored(HostKeyForSource(1));
    // The proxy is kept as shown, not as stored; Save compares the field against this form, so an
    // untouched field writes nothing and the stored value stays.
    shownProxy_ = FindSettingsKey(QStringLiteral("Proxy"))->shown(stored(QStringLiteral("Proxy")));
    maxRate_ = stored(QStringLiteral("MaxRate"));

    Edit1 = new QLineEdit(hosts_[0], this);
    Edit2 = new QLineEdit(hosts_[1], this);
    for (QLineEdit* host : {Edit1, Edit2}) host->setPlaceholderText(QStringLiteral("server.example:8080"));
    Edit3 = new QLineEdit(shownProxy_, this);
    Edit3->setPlaceholderText(QStringLiteral("leer: Umgebung; direct: ohne; http://host:port"));
    Edit4 = new QLineEdit(maxRate_, this);
    Edit4->setPlaceholderText(QStringLiteral("0: ohne Grenze; z. B. 500K oder 5M"));
    Label5 = new QLabel(
        QStringLiteral("Gespeichert im Abschnitt [Kelvane] von\n%1").arg(FileSystem::FullPath(settingsFile_)), this);
    Label5->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* form = new QFormLayout;
    const auto row = [&](const QString& text, QLineEdit* field) {
        auto* label = new QLabel(text, this);
        label->setBuddy(field);
        form->addRow(label, field);
    };
    // QStringList::value gives an empty name when fewer than two source names are passed.
    row(QStringLiteral("&Quelle \u201e%1\u201c (MirrorHost):").arg(sourceNames.value(0)), Edit1);
    row(QStringLiteral("Q&uelle \u201e%1\u201c (UpdateHost):").arg(sourceNames.value(1)), Edit2);
    row(QStringLiteral("&Proxy:"), Edit3);
    row(QStringLiteral("&Bandbreite (Bytes/s, MaxRate):"), Edit4);

    QHBoxLayout* buttons = Application::OkCancelRow(this, Button1, Button2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(Label5);
    layout->addLayout(buttons);
    setMinimumWidth(520);
    Edit1->setFocus();
}

void TServerDialog::Save() {
    std::vector<std::pair<QString, QString>> changed;
    // Trimming before comparison means "  host:80 " against a stored "host:80" counts as
    // unchanged.
    const QString hosts[2] = {Edit1->text().trimmed(), Edit2->text().trimmed()};
    for (int source = 0; source < 2; ++source)
        if (hosts[source] != hosts_[source]) changed.emplace_back(HostKeyForSource(source), hosts[source]);
    // The field never showed the login; as shown, the stored value (login and all) is left alone.
    if (Edit3->text().trimmed() != shownProxy_) changed.emplace_back(QStringLiteral("Proxy"), Edit3->text().trimmed());
    if (Edit4->text().trimmed() != maxRate_) changed.emplace_back(QStringLiteral("MaxRate"), Edit4->text().trimmed());
    // All changed pairs go to WriteSettingsKeys in one call; with no change the file is not
    // written at all.
    if (!changed.empty()) WriteSettingsKeys(settingsFile_, changed);
}

void TServerDialog::accept() {
    bool saved = false;
    // A refused value is shown and the dialog stays open with what the user typed.
    Application::RunHandler([&] {
        Save();
        saved = true;
    });
    // QDialog::accept runs only when Save returned, so the dialog closes only after a save.
    if (saved) QDialog::accept();
}

}  // namespace kelvane
