#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <memory>
#include <vector>

#include "core/compare/DigestCache.h"
#include "core/compare/LocalComparison.h"
#include "core/source/Manifest.h"

namespace kelvane {

// Columns of the difference list; the caption is column 0, sub-item n is column n + 1.
enum DifferenceColumn {
    kColumnFile = 0,
    kColumnLocalSize,
    kColumnLocalMd5,
    kColumnTargetSize,
    kColumnTargetMd5,
    kColumnImageSize,
    kColumnImageMd5,
    kColumnImagePath,
    kColumnCount
};

// The difference window: one group per manifest section, one checkable row per listed file.
class TForm2 : public QDialog {
    Q_OBJECT

public:
    explicit TForm2(QWidget* parent = nullptr);
    ~TForm2() override;

    QTreeWidget* ListView1;
    QPushButton* Button1;
    QPushButton* Button4;
    QTimer* Timer1;
    QLabel* Label1;  // between the buttons: what the last install did, and what the comparison found

    // Adds a group headed by the section name; its ID is its position.
    int AddGroup(const QString& section);
    void AddRow(int groupId, const ManifestRow& row);

    // The rows in list order (the order they were added), and a row's group header.
    QList<QTreeWidgetItem*> Rows() const;
    QString GroupHeader(const QTreeWidgetItem* row) const;

    void Timer1Timer();
    void Button1Click();

    // Counts the list again (rows, checked rows, their images and what the image cache holds) into Label1.
    void ShowSummary();

    // What the last comparison found of every row, and the digest cache it used: the install's commit checks them
    // again, so that it never writes over an installation another process has changed since.
    const std::vector<ComparedFile>& Compared() const { return compared_; }
    DigestCache* ComparisonCache() const { return comparisonCache_.get(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // After an install the list shows the new state: local columns and marks cleared, then compared again.
    void CompareAgain();
    // After an install: files earlier installs created that this version does not list are named, and removed
    // when the user agrees.
    void OfferExtraRemoval();

    std::vector<ComparedFile> compared_;
    std::unique_ptr<DigestCache> comparisonCache_;

    QString report_;  // what the last install did; empty before one
};

extern QPointer<TForm2> Form2;

}  // namespace kelvane
