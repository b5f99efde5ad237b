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

#include "core/InstallSteps.h"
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
    AntiFreeze IdAntiFreeze1;

    void Timer1Timer();
    void Button1Click();

    // Moves the download bar to this many bytes of the whole install.
    void ShowDownloadProgress(std::int64_t bytes);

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

    std::optional<ProgressScale> scale_;
    std::optional<ProgressScale> unpackScale_;  // of the content sizes, for the unpack bar
    bool working_ = false;
    bool committing_ = false;
    bool closeRequested_ = false;
    std::atomic<bool> cancel_{false};  // read by the download workers
};

extern QPointer<TForm3> Form3;

}  // namespace kelvane
