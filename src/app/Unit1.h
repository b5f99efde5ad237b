#pragma once

#include "core/settings/ProgramSettings.h"
#include "core/source/VersionCatalogue.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"

#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include <memory>

namespace kelvane {

// The main window: target directory, platform, update source and version; it owns the one HTTP client.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // executableDirectory: the program's directory (with or without a trailing "/"); it decides where
    // Kelvane.ini, Versions.ini and Kelvane.tmp live (LocateProgramFiles).
    explicit TForm1(const QString& executableDirectory, QWidget* parent = nullptr);
    ~TForm1() override;

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLineEdit* Edit1;
    QGroupBox* GroupBox2;
    QLabel* Label3;
    QComboBox* ComboBox1;
    QLabel* Label4;
    QComboBox* ComboBox4;
    QPushButton* Button3;
    QPushButton* Button4;
    HttpClient IdHTTP1;
    QLabel* Label5;
    QComboBox* ComboBox3;
    std::unique_ptr<IniFile> SettingsFile;
    QStringList VersionDirs;
    QPushButton* Button5;  // "…": chooses the target directory
    QLabel* Label6;        // the version installed in the target, from its history
    QPushButton* Button6;  // "Verlauf …"
    QPushButton* Button7;  // "Server …"
    QLabel* Label7;        // the status line: what the last command did

    void FormCreate();
    void Button4Click();
    void ComboBox1Change();
    void Button3Click();
    void IdHTTP1Work(qint64 workCount);
    void Button5Click();
    void Button6Click();
    void Button7Click();

    // One line in the status line, replacing the one before.
    void ShowStatus(const QString& text);
    // Reads the target's history again: the installed version's line and the "(installiert)" mark in the list.
    void ShowInstalledVersion();
    // Shows a failure of the source's server with its setting named, offering "Server …" to change it.
    void OfferServer(const QString& message, int source);
    // The display name of the chosen version without the mark ("3.0.13 (1003)"); empty when none is chosen.
    QString SelectedVersionName() const;

    // The base URL of the chosen update source, from its host setting read now.
    QString SelectedBaseUrl() const;
    // The time-outs of the settings file, read now, applied to the HTTP client.
    void ApplyTransferLimits();
    const ProgramFiles& Files() const { return files_; }

    // Asks for the server of a source whose host is not set (THostDialog) and saves it in the settings file; false
    // when the user cancels, leaving everything as it was.
    bool AskForHost(int source);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void LayOut();
    void AddVersionLink(const QString& link, const VersionNames& versions);
    void AddManifestSection(const QString& section, const IniFile& manifest);

    ProgramFiles files_;
    QStringList versionNames_;  // the display names of VersionDirs, without the mark
};

// Asks for the server of an update source that has none yet: host or host:port, and the settings file that
// will keep it.
class THostDialog : public QDialog {
    Q_OBJECT

public:
    THostDialog(const QString& sourceName, const QString& key, const QString& settingsFile, QWidget* parent = nullptr);

    QLabel* Label1;  // what is asked
    QLineEdit* Edit1;
    QLabel* Label2;        // where it is kept
    QPushButton* Button1;  // OK
    QPushButton* Button2;  // Abbrechen

    QString Host() const { return Edit1->text().trimmed(); }
};

extern QPointer<THostDialog> HostDialog;

// The process-wide reference to the main window.
extern QPointer<TForm1> Form1;

}  // namespace kelvane
