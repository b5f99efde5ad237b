#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "platform/IniFile.h"

namespace kelvane {

// "Server …": both update hosts, the proxy and the bandwidth limit of the settings file in use, checked as
// kelvane-cli config set checks them and written into that file. A proxy's login is never shown: the field holds
// the proxy without it, and a proxy left as shown keeps its stored login.
class TServerDialog : public QDialog {
    Q_OBJECT

public:
    TServerDialog(const IniFile& settings, const QStringList& sourceNames, QWidget* parent = nullptr);

    QLineEdit* Edit1;      // MirrorHost
    QLineEdit* Edit2;      // UpdateHost
    QLineEdit* Edit3;      // Proxy, without user and password
    QLineEdit* Edit4;      // MaxRate
    QLabel* Label5;        // the settings file
    QPushButton* Button1;  // "OK": checks and saves, then closes
    QPushButton* Button2;  // "Abbrechen"

    // Checks every changed value and writes them; a refusal (thrown, German) writes nothing.
    void Save();

public slots:
    void accept() override;

private:
    QString settingsFile_;
    QString shownProxy_;  // as the field showed it first: unchanged, the stored value (and its login) stays
    QString hosts_[2];
    QString maxRate_;
};

extern QPointer<TServerDialog> ServerDialog;

}  // namespace kelvane
