#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/install/InstallSteps.h"
#include "platform/AntiFreeze.h"

namespace kelvane {

// The sum of the "LZMA-Größe" values whose downloads have finished in the running install.
extern std::int64_t DownloadedTotal;

// The download window: downloads every checked row, then unpacks and writes them, then closes itself.
class TForm3 : public QDialog {
    Q_OBJECT

public:
    explicit TForm3(QWidget* parent = nullptr);
    ~TForm3() override;

    QLabel* Label1;
    QLabel* Label2;
    QProgressBar* ProgressBar1;
    QProgressBar* ProgressBar2;
    QPushButton* Button1;
    QTimer* Timer1;
    QLabel* Label3;  // the progress line under the bars: files, bytes, rate, time left; then "Wird abgeschlossen …"
    AntiFreeze IdAntiFreeze1;

    void Timer1Timer();
    void Button1Click();

    // Moves the download bar to this many bytes of the whole install.
    void ShowDownloadProgress(std::int64_t bytes);

    // How the last work ended, for the windows below to report.
    // Changed: another process changed the installation since the comparison, and nothing was written.
    enum class Outcome { None, Installed, Cancelled, Failed, Changed };
    Outcome LastOutcome() const { return outcome_; }
    // The files and image bytes of the install that ended.
    std::int64_t InstalledFiles() const { return files_; }
    std::int64_t InstalledBytes() const { return bytes_; }
    // A cancel came once the files were being put in place, so the install ran to its end all the same.
    bool CancelCameLate() const { return outcome_ == Outcome::Installed && cancel_; }
    // „Die Sicherung von Nr. 2 wurde entfernt (UndoKeep=3).", one per install whose backups the install pruned.
    QStringList PrunedBackupLines() const;

    // Whether the install work is running right now.
    bool IsWorking() const { return working_; }
    // The downloads are over and the files are being put in place: closing now waits for the install's end.
    bool IsCommitting() const { return committing_; }

public slots:
    // Closing during the work cancels it (CancelWork); the window closes once the work has ended.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CloseWindow();
    // "Abbrechen", the close box and Escape during the work: the downloads stop at once and nothing is written;
    // renames already begun finish first.
    void CancelWork();
    // Makes room for the progress line and for the caption of the install in the title bar.
    void MakeRoomForWork();
    void ShowFinishing();

    std::optional<ProgressScale> scale_;
    std::optional<ProgressScale> unpackScale_;  // of the content sizes, for the unpack bar
    bool working_ = false;
    bool committing_ = false;
    bool closeRequested_ = false;
    std::atomic<bool> cancel_{false};  // read by the download workers
    Outcome outcome_ = Outcome::None;
    std::vector<int> prunedBackups_;  // the installs whose backups the commit pruned for UndoKeep
    int undoKeep_ = 0;
    std::int64_t files_ = 0;
    std::int64_t bytes_ = 0;
};

extern QPointer<TForm3> Form3;

}  // namespace kelvane
