#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <optional>

namespace kelvane {

// Columns of the history list.
enum HistoryColumn {
    kHistoryNumber = 0,
    kHistoryTime,
    kHistoryKind,
    kHistoryVersion,
    kHistoryPlatform,
    kHistoryChanges,
    kHistoryBackup,
    kHistoryEnd,
    kHistoryColumnCount
};

// The history window: every install, undo and redo of the target, newest first, and the way back and forth
// ("Rückgängig", "Wiederholen", "Zu diesem Stand") over the same core calls as kelvane-cli history, undo, redo and
// status.
class TForm4 : public QDialog {
    Q_OBJECT

public:
    explicit TForm4(const QString& target, QWidget* parent = nullptr);
    ~TForm4() override;

    QTreeWidget* ListView1;
    QLabel* Label1;        // the state of the files: changed since the last change, an interrupted install
    QPushButton* Button1;  // "Rückgängig"
    QPushButton* Button2;  // "Zu diesem Stand"
    QPushButton* Button3;  // "Schließen"
    QPushButton* Button4;  // "Wiederholen"

    // Reads the history and the files again.
    void Refresh();
    // Takes back the newest change, after a confirmation.
    void Button1Click();
    // Goes back to the state before the chosen row's install (the origin's row: before the first install), after a
    // confirmation.
    void Button2Click();
    // Takes back the last undo, after a confirmation.
    void Button4Click();

    // What the last undo did, for the main window's status line; empty when nothing was done.
    const QString& LastReport() const { return lastReport_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Asks, then takes back (to: everything from that install on); a refusal because files changed since names
    // them and offers to go on anyway.
    void GoBack(std::optional<int> to, const QString& question, bool redo = false);
    void UpdateButtons();

    QString target_;
    QString lastReport_;
};

extern QPointer<TForm4> Form4;

}  // namespace kelvane
