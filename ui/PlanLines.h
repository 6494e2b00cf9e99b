#pragma once

#include "update/plan/UpdatePlan.h"

#include <QAbstractListModel>

// The lines the window lists for a plan: the heading, every file to fetch in the plan's order,
// then, when there are any, the heading of the removals and each removal. The lines are read from
// the plan as they are shown, never copied, so a release of 200,000 files is listed at once.
class PlanLines : public QAbstractListModel {
    Q_OBJECT

public:
    explicit PlanLines(const UpdatePlan &plan, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // The list asks for every row's index as it lays out, each of 200,000: answered from the
    // count of lines, without asking the model its row and column counts again each time.
    QModelIndex index(int row, int column = 0,
                      const QModelIndex &parent = QModelIndex()) const override;
    // The line itself, centred; a path also as its tool tip, for a path too long for the list.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The lines of the rows given, in list order whatever order they come in, one a line: what a
    // person who selected them copies.
    QString text(const QModelIndexList &rows) const;

private:
    // The row's planned file; null for a heading.
    const PlannedFile *fileAt(int row) const;
    QString line(int row) const;

    const QVector<PlannedFile> m_files, m_removals; // shared with the plan, not copied
    const int m_lines;
};
